// The keychain client's use of the Security framework, on the emulation:
// which keychain it addresses, how statuses become errors, and that every
// object and search result it receives is released.
#include <gtest/gtest.h>

#include "backend.h"
#include "keychain_emulation/keychain_emulation.h"
#include "keys/base64.h"
#include "keys/keychain_store.h"
#include "keys/master_key.h"

namespace kavri::testing {
namespace {

namespace emu = keychain_emulation;
using emu::Call;

class KeychainStoreTest : public ::testing::Test {
 protected:
  KeychainStoreTest() { emu::reset(); }
  void TearDown() override {
    EXPECT_EQ(emu::live_objects(), 0) << "objects created and not released";
    EXPECT_EQ(emu::unfreed_contents(), 0) << "search data not freed";
  }

  std::string valid_key() {
    std::vector<std::uint8_t> bytes(32, 7);
    return base64_encode(bytes.data(), bytes.size());
  }
  void plant(const std::string& data, emu::Keychain keychain = emu::Keychain::UserDefault) {
    emu::add_item(keychain, {service, kMasterKeyAccount, data});
  }
  const std::vector<emu::Item>& items() { return emu::items(emu::Keychain::UserDefault); }

  std::unique_ptr<CredentialStore> store = make_keychain_store();
  BackendEnv env{*store};
  std::string service = "com.kavri.desktop.companion";
};

TEST_F(KeychainStoreTest, OnlyTheUserDomainsDefaultKeychainIsSearchedAndAddedTo) {
  plant(valid_key(), emu::Keychain::Other);
  auto absent = read_master_key(env, env.store(), service, false);
  EXPECT_TRUE(absent.is(FailureCode::NotFound)) << (absent.ok() ? "a key" : absent.error());
  EXPECT_EQ(emu::last_domain(), kSecPreferencesDomainUser);

  ASSERT_TRUE(read_master_key(env, env.store(), service, true).ok());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].service, service);
  EXPECT_EQ(items()[0].account, "canonical-master-key-v1");
  EXPECT_EQ(emu::items(emu::Keychain::Other).size(), 1u);
}

struct StatusCase {
  const char* name;
  Call call;
  OSStatus status;
  int nth;                // which call of that kind fails
  bool plant_valid_item;  // an item is there before the operation
  enum { Read, Create, Delete } operation;
  std::string expected;  // empty: the operation succeeds
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class KeychainStatusTest : public KeychainStoreTest, public ::testing::WithParamInterface<StatusCase> {};

const std::string kRead = "Unable to read the operating-system credential store: ";
const std::string kStore = "Unable to store the companion encryption key: ";
const std::string kDelete = "Unable to delete companion state: ";
const std::string kNoAccess = "Couldn't access platform secure storage: ";
const std::string kPlatform = "Platform secure storage failure: ";
const std::string kMissing = "The companion encryption key is missing from the operating-system credential store.";
std::string message(OSStatus status) { return emu::messages().at(status); }

TEST_P(KeychainStatusTest, StatusBecomesTheKindsText) {
  const StatusCase& c = GetParam();
  if (c.plant_valid_item) plant(valid_key());
  emu::fail_call(c.call, c.status, c.nth);
  std::string error;
  switch (c.operation) {
    case StatusCase::Read:
    case StatusCase::Create: {
      auto key = read_master_key(env, env.store(), service, c.operation == StatusCase::Create);
      if (!key.ok()) error = key.error();
      break;
    }
    case StatusCase::Delete: {
      Status deleted = delete_master_key(env.store(), service);
      if (!deleted.ok()) error = deleted.error();
      break;
    }
  }
  EXPECT_EQ(error, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, KeychainStatusTest,
    ::testing::Values(
        StatusCase{"ReadKeychainNotAvailable", Call::CopyDomainDefault, -25291, 1, false, StatusCase::Read,
                   kRead + kNoAccess + message(-25291)},
        StatusCase{"ReadReadOnly", Call::FindGenericPassword, -25292, 1, true, StatusCase::Read,
                   kRead + kNoAccess + message(-25292)},
        StatusCase{"ReadNoSuchKeychain", Call::FindGenericPassword, -25294, 1, true, StatusCase::Read,
                   kRead + kNoAccess + message(-25294)},
        StatusCase{"ReadInvalidKeychain", Call::CopyDomainDefault, -25295, 1, true, StatusCase::Read,
                   kRead + kNoAccess + message(-25295)},
        StatusCase{"ReadAuthFailedIsPlatform", Call::FindGenericPassword, -25293, 1, true, StatusCase::Read,
                   kRead + kPlatform + message(-25293)},
        StatusCase{"ReadInteractionNotAllowed", Call::FindGenericPassword, -25308, 1, true, StatusCase::Read,
                   kRead + kPlatform + message(-25308)},
        StatusCase{"ReadStatusWithoutMessage", Call::FindGenericPassword, -67999, 1, true, StatusCase::Read,
                   kRead + kPlatform + "error code -67999"},
        StatusCase{"ReadPositiveStatusWithoutMessage", Call::FindGenericPassword, 7, 1, true, StatusCase::Read,
                   kRead + kPlatform + "error code 7"},
        StatusCase{"ReadNonAsciiMessage", Call::FindGenericPassword, -128, 1, true, StatusCase::Read,
                   kRead + kPlatform + message(-128)},
        StatusCase{"ReadItemNotFoundIsAbsent", Call::FindGenericPassword, -25300, 1, true, StatusCase::Read, kMissing},
        StatusCase{"CreateKeychainMissingOnSecondOpen", Call::CopyDomainDefault, -25294, 2, false, StatusCase::Create,
                   kStore + kNoAccess + message(-25294)},
        StatusCase{"CreateAddWithoutMessage", Call::AddGenericPassword, -34018, 1, false, StatusCase::Create,
                   kStore + kPlatform + "error code -34018"},
        StatusCase{"CreateAddReadOnly", Call::AddGenericPassword, -25292, 1, false, StatusCase::Create,
                   kStore + kNoAccess + message(-25292)},
        StatusCase{"DeleteKeychainNotAvailable", Call::CopyDomainDefault, -25291, 1, true, StatusCase::Delete,
                   kDelete + kNoAccess + message(-25291)},
        StatusCase{"DeleteSearchFails", Call::FindGenericPassword, -25308, 1, true, StatusCase::Delete,
                   kDelete + kPlatform + message(-25308)},
        StatusCase{"DeleteNotFoundIsSuccess", Call::FindGenericPassword, -25300, 1, true, StatusCase::Delete, ""},
        StatusCase{"DeleteRemovalRefused", Call::ItemDelete, -25293, 1, true, StatusCase::Delete,
                   kDelete + kPlatform + message(-25293)},
        StatusCase{"DeleteRemovalReadOnly", Call::ItemDelete, -25292, 1, true, StatusCase::Delete,
                   kDelete + kNoAccess + message(-25292)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(KeychainStoreTest, SettingReplacesTheDataOfAFoundItem) {
  plant("stale");
  emu::fail_call(Call::FindGenericPassword, -25300);  // the read misses it
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].data.size(), 44u);
  EXPECT_EQ(emu::calls(Call::ModifyAttributesAndData), 1);
  EXPECT_EQ(emu::calls(Call::AddGenericPassword), 0);
}

TEST_F(KeychainStoreTest, AFailedModificationIsReportedAndLeavesTheData) {
  plant("stale");
  emu::fail_call(Call::FindGenericPassword, -25300);
  emu::fail_call(Call::ModifyAttributesAndData, -25293);
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), kStore + kPlatform + message(-25293));
  EXPECT_EQ(items()[0].data, "stale");
}

TEST_F(KeychainStoreTest, SettingAddsWheneverTheSearchFails) {
  emu::fail_call(Call::FindGenericPassword, -25291, 2);  // the search of the set, not of the read
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(emu::calls(Call::AddGenericPassword), 1);
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(KeychainStoreTest, AddingOverAnItemTheSearchMissedReportsTheDuplicate) {
  plant(valid_key());
  emu::fail_call(Call::FindGenericPassword, -25300, 1);
  emu::fail_call(Call::FindGenericPassword, -25308, 2);
  auto key = read_master_key(env, env.store(), service, true);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), kStore + kPlatform + message(-25299));
  EXPECT_EQ(items()[0].data, valid_key());
}

TEST_F(KeychainStoreTest, DeletingRemovesTheItemAndAnEmptyServiceMakesNoCall) {
  plant(valid_key());
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(delete_master_key(env.store(), "").ok());
  EXPECT_FALSE(read_master_key(env, env.store(), "", true).ok());
  EXPECT_EQ(emu::calls(Call::CopyDomainDefault), 1);
}

}  // namespace
}  // namespace kavri::testing
