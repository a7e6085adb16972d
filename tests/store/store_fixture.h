// An in-process store for tests: a temporary home, an in-memory credential
// store, a fault-injecting Env, and ways to plant sealed files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/cipher.h"
#include "fake_credential_store.h"
#include "fault_env.h"
#include "keys/master_key.h"
#include "protocol/json.h"
#include "store/locations.h"
#include "store/read_state.h"
#include "store/read_state_action.h"
#include "store/sealed_state.h"
#include "store/write_state.h"
#include "store_files.h"
#include "test_services.h"

namespace kavri::testing {

struct Store {
  TempHome home;
  FakeCredentialStore keys;
  Services services = services_with(keys);
  FaultEnv env{home.home()};

  Store() { home.make_directory(); }

  // The store's directory, opened as an action opens it.
  StoreDirectory directory() {
    Outcome<StoreDirectory> opened = open_store_directory(env, resolve_store_layout(env, services).value());
    if (!opened.ok()) ADD_FAILURE() << opened.error();
    return opened.ok() ? std::move(opened).value() : StoreDirectory();
  }

  // A sealing of arbitrary plaintext under the store's key (made when missing).
  std::string seal_plaintext(const std::string& plaintext) {
    Outcome<MasterKey> key = read_master_key(env, keys, true);
    if (!key.ok()) ADD_FAILURE() << key.error();
    std::string nonce(kNonceSize, '\0');
    (void)env.secure_random(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size());
    std::string data = plaintext;
    std::array<std::uint8_t, kTagSize> tag{};
    Status sealed = encrypt_in_place(CipherKey(key.value().data(), kKeySize),
                                     Nonce(reinterpret_cast<const std::uint8_t*>(nonce.data()), kNonceSize),
                                     std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()), tag);
    if (!sealed.ok()) ADD_FAILURE() << sealed.error();
    return nonce + data + std::string(tag.begin(), tag.end());
  }

  // Seals a document given as JSON text into the file at `path`.
  void plant(const std::string& path, const std::string& json_text) {
    json::Arena arena;
    Outcome<json::Value> value = json::read_bytes(json_text, arena);
    ASSERT_TRUE(value.ok()) << value.error();
    Outcome<SealedState> sealed = seal_state(env, services, value.value());
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    put_file(path, std::string(reinterpret_cast<const char*>(sealed.value().nonce.data()), kNonceSize) +
                       sealed.value().sealed.bytes());
  }
};

inline std::string text_of(const json::Value& value) {
  std::string out;
  EXPECT_TRUE(json::write_value(value, out).ok());
  return out;
}

// The compact text of an outcome's value, or "error: " and its text.
template <class T>
std::string text_of(const Outcome<T>& outcome) {
  return outcome.ok() ? text_of(outcome.value().root) : "error: " + outcome.error();
}

inline json::Document document_of(const std::string& json_text) {
  json::Document document;
  Outcome<json::Value> value = json::read_bytes(json_text, document.arena);
  EXPECT_TRUE(value.ok()) << value.error();
  if (value.ok()) document.root = value.value();
  return document;
}

}  // namespace kavri::testing
