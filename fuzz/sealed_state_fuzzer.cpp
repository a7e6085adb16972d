// The sealed-file reader under a fixed key. The first byte chooses what the
// rest is:
//   even: the whole content of a state file, read as it stands: the reader
//         answers with the document or one of its texts, and never crashes;
//   odd:  a plaintext, sealed here under the key and read back: the reader
//         agrees with the JSON reader on the plaintext, value or message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "crypto/cipher.h"
#include "fake_credential_store.h"
#include "keys/base64.h"
#include "keys/master_key.h"
#include "platform/env.h"
#include "protocol/json.h"
#include "store/sealed_state.h"
#include "test_services.h"

namespace {

constexpr std::array<std::uint8_t, kavri::kKeySize> kKey = {
    0x6b, 0x61, 0x76, 0x72, 0x69, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30,
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x21};
constexpr std::array<std::uint8_t, kavri::kNonceSize> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The system's Env, and services with the key in an in-memory credential store.
struct Keyed {
  Keyed() {
    keys.entries[{kavri::credential_service_name(), kavri::kMasterKeyAccount}] =
        kavri::base64_encode(kKey.data(), kKey.size());
  }
  kavri::Env& env = kavri::default_env();
  kavri::testing::FakeCredentialStore keys;
  kavri::Services services = kavri::testing::services_with(keys);
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string written(const kavri::json::Value& value) {
  std::string out;
  if (!kavri::json::write_value(value, out).ok()) std::abort();
  return out;
}

void read_as_stored(Keyed& keyed, std::string_view content) {
  kavri::SecretBytes file;
  file.bytes().assign(content);
  kavri::Outcome<kavri::json::Document> document = kavri::unseal_state(keyed.env, keyed.services, std::move(file));
  if (document.ok()) return;
  const std::string& error = document.error();
  if (content.size() <= kavri::kNonceSize) {
    if (error != "Stored companion state is truncated.") std::abort();
  } else if (error != "Companion state authentication failed; the encrypted state may have been modified." &&
             !starts_with(error, "Stored companion state is invalid: ")) {
    std::abort();
  }
}

void seal_and_read(Keyed& keyed, std::string_view plaintext) {
  kavri::SecretBytes file;
  std::string& bytes = file.bytes();
  bytes.assign(reinterpret_cast<const char*>(kNonce.data()), kNonce.size());
  bytes.append(plaintext);
  std::array<std::uint8_t, kavri::kTagSize> tag{};
  std::span<std::uint8_t> data(reinterpret_cast<std::uint8_t*>(bytes.data()) + kNonce.size(), plaintext.size());
  if (!kavri::encrypt_in_place(kKey, kNonce, data, tag).ok()) std::abort();
  bytes.append(reinterpret_cast<const char*>(tag.data()), tag.size());

  kavri::Outcome<kavri::json::Document> document = kavri::unseal_state(keyed.env, keyed.services, std::move(file));
  kavri::json::Arena arena;
  kavri::Outcome<kavri::json::Value> direct = kavri::json::read_bytes(plaintext, arena);
  if (document.ok() != direct.ok()) std::abort();
  if (!direct.ok()) {
    if (document.error() != "Stored companion state is invalid: " + direct.error()) std::abort();
    return;
  }
  if (written(document.value().root) != written(direct.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  static Keyed keyed;
  if (!kavri::load_cipher().ok()) std::abort();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    read_as_stored(keyed, rest);
  } else {
    seal_and_read(keyed, rest);
  }
  return 0;
}
