// read_master_key and delete_master_key over each real backend: the keychain
// client on its emulation and the Secret Service client on gnome-keyring.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "backend.h"
#include "keys/base64.h"
#include "keys/master_key.h"
#include "platform/system_error.h"

namespace kavri::testing {
namespace {

using BackendFactory = std::function<std::unique_ptr<Backend>()>;

struct NamedBackend {
  const char* name;
  BackendFactory make;
};
void PrintTo(const NamedBackend& backend, std::ostream* out) { *out << backend.name; }

class MasterKeyTest : public ::testing::TestWithParam<NamedBackend> {
 protected:
  std::unique_ptr<Backend> backend = GetParam().make();
  BackendEnv env{backend->store()};
  std::string service = unique_service_name();

  std::string key_bytes(const MasterKey& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), MasterKey::kSize);
  }
  std::string encoded(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(size, fill);
    return base64_encode(bytes.data(), bytes.size());
  }
};

TEST_P(MasterKeyTest, ReadingAnEmptyStoreWithoutCreationIsAbsentAndCreatesNothing) {
  auto key = read_master_key(env, env.store(), service, false);
  EXPECT_TRUE(key.is(FailureCode::NotFound)) << (key.ok() ? "a key" : key.error());
  EXPECT_TRUE(backend->stored(service).empty());
}

TEST_P(MasterKeyTest, FirstCreationStoresOneItemThatReadsBackAsTheSameKey) {
  auto created = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(created.ok()) << created.error();

  auto items = backend->stored(service);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size(), 44u);
  EXPECT_EQ(items[0].back(), '=');
  auto decoded = base64_decode(items[0]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bytes(), key_bytes(created.value()));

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
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(backend->stored(service).empty());
  auto second = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(key_bytes(first.value()), key_bytes(second.value()));
}

TEST_P(MasterKeyTest, UnusableStoredValuesFailAndAreNeverReplaced) {
  const std::string valid = encoded(32, 0x5A);
  // The valid text with its first character replaced (built in place: GCC 12
  // at -O3 sees a false overlap when a character is inserted before a string).
  const auto first_replaced = [&valid](char c) {
    std::string text = valid;
    text[0] = c;
    return text;
  };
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
    std::string case_service = unique_service_name();
    backend->plant(case_service, c.data);
    for (bool create : {false, true}) {
      auto key = read_master_key(env, env.store(), case_service, create);
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error(), c.error);
    }
    EXPECT_EQ(backend->stored(case_service), std::vector<std::string>{c.data});
    // Deleting clears the way for a fresh key.
    ASSERT_TRUE(delete_master_key(env.store(), case_service).ok());
    EXPECT_TRUE(backend->stored(case_service).empty());
  }
}

TEST_P(MasterKeyTest, DeletingWithoutAnItemSucceeds) {
  Status deleted = delete_master_key(env.store(), service);
  EXPECT_TRUE(deleted.ok()) << deleted.error();
}

TEST_P(MasterKeyTest, ARefusedRemovalIsReportedAndTheItemStaysForTheNextDeletion) {
  backend->plant(service, encoded(32, 7));
  Backend::Refusing refusing = backend->refuse_next_removal();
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
  env.random_error = EIO;
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "Unable to create the companion encryption key: " + system_error_text(EIO));
  EXPECT_TRUE(backend->stored(service).empty());
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Backends, MasterKeyTest,
                         ::testing::Values(NamedBackend{"CredentialManager", make_credential_manager_backend}),
                         [](const auto& test) { return std::string(test.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Backends, MasterKeyTest,
                         ::testing::Values(NamedBackend{"Keychain", make_keychain_backend},
                                           NamedBackend{"SecretService", make_secret_service_backend}),
                         [](const auto& test) { return std::string(test.param.name); });
#endif

}  // namespace
}  // namespace kavri::testing
