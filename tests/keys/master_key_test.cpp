// read_master_key and delete_master_key over each real backend: the keychain
// client on its emulation and the Secret Service client on gnome-keyring.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "backend.h"
#include "case_name.h"
#include "fake_credential_store.h"
#include "keys/base64.h"
#include "keys/master_key.h"
#include "platform/system_error.h"

namespace kavri::testing {
namespace {

using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// Pairs a factory with the name shown for it in test output; the factory is called once per test,
// so no backend object is shared between tests.
struct NamedBackend {
  const char* name;
  BackendFactory make;
};
// GoogleTest finds this by argument-dependent look-up and prints the name instead of the struct's
// raw bytes.
void PrintTo(const NamedBackend& backend, std::ostream* out) { *out << backend.name; }

// Every test below runs once per backend. Members are initialised in declaration order, and env's
// initialiser calls backend->store(), so backend has to stay declared before env.
class MasterKeyTest : public ::testing::TestWithParam<NamedBackend> {
 protected:
  std::unique_ptr<Backend> backend = GetParam().make();
  BackendEnv env{backend->store()};
  std::string service = unique_service_name();

  std::string key_bytes(const MasterKey& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), MasterKey::kSize);
  }
  // Base64 text of size equal bytes, so a test can plant a value of a chosen length: 32 bytes give
  // 44 characters, 16 give 24.
  std::string encoded(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(size, fill);
    return base64_encode(bytes.data(), bytes.size());
  }
};

TEST_P(MasterKeyTest, ReadingAnEmptyStoreWithoutCreationIsAbsentAndCreatesNothing) {
  auto key = read_master_key(env, env.store(), service, false);
  // Absence has a failure code of its own, which sets it apart from a store that could not be
  // read.
  EXPECT_TRUE(key.is(FailureCode::NotFound)) << (key.ok() ? "a key" : key.error());
  EXPECT_TRUE(backend->stored(service).empty());
}

TEST_P(MasterKeyTest, FirstCreationStoresOneItemThatReadsBackAsTheSameKey) {
  auto created = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(created.ok()) << created.error();

  auto items = backend->stored(service);
  ASSERT_EQ(items.size(), 1u);
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes left over, giving three
  // characters and one '='.
  EXPECT_EQ(items[0].size(), 44u);
  EXPECT_EQ(items[0].back(), '=');
  auto decoded = base64_decode(items[0]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bytes(), key_bytes(created.value()));

  // With creation allowed, a key already stored must still be returned, not replaced by a new one.
  for (bool create : {false, true}) {
    auto again = read_master_key(env, env.store(), service, create);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(key_bytes(again.value()), key_bytes(created.value()));
  }
  EXPECT_EQ(backend->stored(service).size(), 1u);
}

TEST_P(MasterKeyTest, EachNewKeyIsFreshlyDrawn) {
  auto first = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(first.ok()) << first.error();
  // Without this deletion the second call would find the first key and return it.
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(backend->stored(service).empty());
  auto second = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(key_bytes(first.value()), key_bytes(second.value()));
}

TEST_P(MasterKeyTest, UnusableStoredValuesFailAndAreNeverReplaced) {
  // These bytes encode to "Wlpa" ten times and then "Wlo=". The 'o' has the value 40, binary
  // 101000, whose two unused low bits are zero; 'b' is 27, binary 011011, which sets them, so a
  // strict decoder must reject it.
  const std::string valid = encoded(32, 0x5A);
  // The valid text with its first character replaced (built in place: GCC 12
  // at -O3 sees a false overlap when a character is inserted before a string).
  const auto first_replaced = [&valid](char c) {
    std::string text = valid;
    text[0] = c;
    return text;
  };
  // Three kinds of failure are told apart: text that is not strict base64, base64 that decodes
  // cleanly to a length other than 32, and bytes the store cannot hand over as text. The last
  // begins with 0xFF, which no UTF-8 text contains, so it fails as a read error before any
  // decoding.
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {valid + "\n", "The companion encryption key is invalid."},
      {valid.substr(0, 43), "The companion encryption key is invalid."},
      {first_replaced('-'), "The companion encryption key is invalid."},
      {valid.substr(0, 42) + "_=", "The companion encryption key is invalid."},
      {valid.substr(0, 42) + "b=", "The companion encryption key is invalid."},  // unused bits set
      {first_replaced(' '), "The companion encryption key is invalid."},
      {"", "The companion encryption key has an invalid length."},
      {encoded(16, 0x11), "The companion encryption key has an invalid length."},
      {encoded(48, 0x22), "The companion encryption key has an invalid length."},
      {encoded(31, 0x33), "The companion encryption key has an invalid length."},
      {std::string("\xff\xfe", 2) + valid.substr(2),
       "Unable to read the operating-system credential store: Data is not UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // A service name for each case keeps one planted value from being found by the next case.
    std::string case_service = unique_service_name();
    backend->plant(case_service, c.data);
    // Permission to create covers only an absent item: an unusable one gives the same error with
    // either flag.
    for (bool create : {false, true}) {
      auto key = read_master_key(env, env.store(), case_service, create);
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error(), c.error);
    }
    // Compared after both reads, so a rewrite by either of them would show here.
    EXPECT_EQ(backend->stored(case_service), std::vector<std::string>{c.data});
    // Deleting clears the way for a fresh key.
    ASSERT_TRUE(delete_master_key(env.store(), case_service).ok());
    EXPECT_TRUE(backend->stored(case_service).empty());
  }
}

TEST_P(MasterKeyTest, DeletingWithoutAnItemSucceeds) {
  // Deletion treats an item that is already absent as success, so it can be repeated.
  Status deleted = delete_master_key(env.store(), service);
  EXPECT_TRUE(deleted.ok()) << deleted.error();
}

TEST_P(MasterKeyTest, ARefusedRemovalIsReportedAndTheItemStaysForTheNextDeletion) {
  backend->plant(service, encoded(32, 7));
  Backend::Refusing refusing = backend->refuse_next_removal();
  // Deletes through the refusing store, while the later deletion uses the fixture's own store on
  // the same item.
  Status deleted = delete_master_key(refusing.store, service);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Unable to delete companion state: " + refusing.error);
  EXPECT_EQ(backend->stored(service), std::vector<std::string>{encoded(32, 7)});

  deleted = delete_master_key(env.store(), service);
  EXPECT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(backend->stored(service).empty());
}

TEST_P(MasterKeyTest, AnEmptyServiceNameFailsEveryCallBeforeTheStoreIsUsed) {
  const std::string expected =
      "Unable to open the operating-system credential store: Attribute service is invalid: cannot be empty";
  // Reading, creating and deleting all report the failure as one of opening the store, not with
  // their own wording.
  for (bool create : {false, true}) {
    auto key = read_master_key(env, env.store(), "", create);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), expected);
  }
  Status deleted = delete_master_key(env.store(), "");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), expected);
  EXPECT_TRUE(backend->stored("").empty());
}

TEST_P(MasterKeyTest, AFailedRandomSourceStoresNothing) {
  // The random source now fails with EIO. The item must not be written before the key bytes are
  // drawn, or the store would be left holding something after the error.
  env.random_error = EIO;
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "Unable to create the companion encryption key: " + system_error_text(EIO));
  EXPECT_TRUE(backend->stored(service).empty());
}

// A store that offers several keys of one name, and a caller that can tell
// which of them opens its state.
struct ChoiceCase {
  const char* name;
  std::vector<std::string> offered;  // the store's texts, its preferred first
  // Points into one of the global strings below, which live as long as the program, and is
  // compared by content.
  const char* opens;                 // the one text the caller's check accepts; null for no check
  std::string chosen;                // the key's text, or the error
  std::vector<std::string> asked;    // what the check was asked about
};
void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

std::string key_text(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(MasterKey::kSize, fill);
  return base64_encode(bytes.data(), bytes.size());
}
// Defined ahead of the table because globals of one file are initialised in order, and the table
// copies these strings and keeps pointers into them.
const std::string kA = key_text(0xA1), kB = key_text(0xB2), kC = key_text(0xC3);

// With A, B and C offered and B opening the state, A is asked about and refused, B is accepted,
// and C is never asked about. With A and B offered and C opening it, A is refused and B, being
// last, is taken without a question. If the last one is unusable, the refused A is taken after
// all.
const ChoiceCase kChoiceCases[] = {
    {"without a check the preferred one", {kA, kB}, nullptr, kA, {}},
    {"the one that opens the state", {kA, kB, kC}, kB.c_str(), kB, {kA, kB}},
    {"the last one offered is taken unasked", {kA, kB}, kC.c_str(), kB, {kA}},
    {"one alone is taken unasked", {kA}, kC.c_str(), kA, {}},
    {"an unusable one is passed over", {"not a key", kB}, nullptr, kB, {}},
    {"an unusable last one is never taken", {kA, "not a key"}, kC.c_str(), kA, {kA}},
    {"an unusable one alone is the error", {"not a key"}, nullptr, "The companion encryption key is invalid.", {}},
};

class KeyChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(KeyChoiceTest, TheKeyIsTheOneThatOpensTheState) {
  const ChoiceCase& c = GetParam();
  FakeCredentialStore store;
  // The last text becomes the ordinary entry and those before it are offered first, so the list
  // must not be empty; a list of one leaves offered_first empty.
  store.offered_first.assign(c.offered.begin(), c.offered.end() - 1);
  store.entries[{"com.example.companion", kMasterKeyAccount}] = c.offered.back();
  BackendEnv env(store);
  std::vector<std::string> asked;
  // Stays empty when the case has no check, which read_master_key must accept as "take the
  // preferred usable key".
  KeyCheck opens;
  if (c.opens != nullptr) {
    opens = [&](const MasterKey& key) {
      // Recorded before answering, so refused keys are listed too.
      asked.push_back(base64_encode(key.data(), MasterKey::kSize));
      return asked.back() == c.opens;
    };
  }
  auto key = read_master_key(env, store, "com.example.companion", false, opens);
  EXPECT_EQ(key.ok() ? base64_encode(key.value().data(), MasterKey::kSize) : key.error(), c.chosen);
  // Shows whether a key was taken on the check's word or unasked, which the chosen key alone
  // cannot tell.
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Choices, KeyChoiceTest, ::testing::ValuesIn(kChoiceCases), CaseName());

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Backends, MasterKeyTest,
                         ::testing::Values(NamedBackend{"CredentialManager", make_credential_manager_backend}),
                         [](const auto& test) { return std::string(test.param.name); });
#else
// The names become part of the test names, so they may hold only letters, digits and underscores
// and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Backends, MasterKeyTest,
                         ::testing::Values(NamedBackend{"Keychain", make_keychain_backend},
                                           NamedBackend{"SecretService", make_secret_service_backend}),
                         [](const auto& test) { return std::string(test.param.name); });
#endif

}  // namespace
}  // namespace kavri::testing
