// The Secret Service client against the real gnome-keyring: the form of the
// item it writes, items written by other clients, and the failures that mean
// the service cannot be reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backend.h"
#include "helper_process.h"
#include "keys/base64.h"
#include "keys/master_key.h"
#include "keys/secret_service_store.h"
#include "secret_service_items.h"

namespace kavri::testing {
namespace {

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<CredentialStore> store = make_secret_service_store();
  BackendEnv env{*store};
  std::string service = unique_service_name();
};

TEST_F(SecretServiceStoreTest, ACreatedItemCarriesExactlyServiceAndAccountAndALabel) {
  ASSERT_TRUE(read_master_key(env, env.store(), service, true).ok());
  auto items = items_of_service(service);
  ASSERT_EQ(items.size(), 1u);
  // gnome-keyring records every item's type and, once the collection has been
  // written to disk, reports it as one more attribute; the client sends only two.
  auto type = items[0].attributes.find("xdg:schema");
  if (type != items[0].attributes.end() && type->second == "org.freedesktop.Secret.Generic") {
    items[0].attributes.erase(type);
  }
  EXPECT_EQ(items[0].attributes,
            (std::map<std::string, std::string>{{"service", service}, {"account", "canonical-master-key-v1"}}));
  EXPECT_EQ(items[0].label, kSecretServiceItemLabel);
}

TEST_F(SecretServiceStoreTest, AnItemStoredBySecretToolIsTheSameItem) {
  std::vector<std::uint8_t> bytes(32, 0xA5);
  std::string text = base64_encode(bytes.data(), bytes.size());
  std::string command =
      std::string(KAVRI_SECRET_TOOL) + " store --label=other service " + service + " account canonical-master-key-v1";
  FILE* tool = popen(command.c_str(), "w");
  ASSERT_NE(tool, nullptr);
  std::fputs(text.c_str(), tool);
  ASSERT_EQ(pclose(tool), 0);

  for (bool create : {false, true}) {
    auto key = read_master_key(env, env.store(), service, create);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(std::vector<std::uint8_t>(key.value().data(), key.value().data() + MasterKey::kSize), bytes);
  }
  EXPECT_EQ(items_of_service(service).size(), 1u);
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items_of_service(service).empty());
}

TEST_F(SecretServiceStoreTest, SettingAFoundItemReplacesItsDataInPlace) {
  plant_item({{"service", service}, {"account", kMasterKeyAccount}}, "first");
  ASSERT_FALSE(store->set_text(service, kMasterKeyAccount, "second").has_value());
  auto items = items_of_service(service);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "second");
  EXPECT_EQ(items[0].label, "planted by a test");
}

TEST_F(SecretServiceStoreTest, ItemsWithOtherAttributeValuesAreNotTheKey) {
  plant_item({{"service", service}, {"account", "canonical-master-key-v2"}}, "AAAA");
  auto key = read_master_key(env, env.store(), service, false);
  EXPECT_TRUE(key.is(FailureCode::NotFound)) << (key.ok() ? "a key" : key.error());
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_EQ(items_of_service(service).size(), 1u);
}

TEST_F(SecretServiceStoreTest, AnItemOutsideTheDefaultCollectionIsNotTheKey) {
  // The keyring keeps its session collection in memory and adds to it without a prompt.
  std::vector<std::uint8_t> bytes(32, 0x3C);
  const std::string elsewhere = base64_encode(bytes.data(), bytes.size());
  plant_item({{"service", service}, {"account", kMasterKeyAccount}}, elsewhere, "session");
  ASSERT_EQ(items_of_service(service, "session").size(), 1u);

  auto absent = read_master_key(env, env.store(), service, false);
  EXPECT_TRUE(absent.is(FailureCode::NotFound)) << (absent.ok() ? "a key" : absent.error());
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  auto created = read_master_key(env, env.store(), service, true);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_NE(std::vector<std::uint8_t>(created.value().data(), created.value().data() + MasterKey::kSize), bytes);

  EXPECT_EQ(items_of_service(service).size(), 1u);
  auto kept = items_of_service(service, "session");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data, elsewhere);
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items_of_service(service).empty());
  EXPECT_EQ(items_of_service(service, "session").size(), 1u);
}

TEST_F(SecretServiceStoreTest, AMissingClientLibraryMeansNoAccess) {
  auto missing = make_secret_service_store({"libkavri-no-such-library.so.0"});
  BackendEnv missing_env(*missing);
  const std::string no_access =
      "Couldn't access platform secure storage: the Secret Service client library (libsecret) could not be "
      "loaded: libkavri-no-such-library.so.0: cannot open shared object file: No such file or directory";
  auto read = read_master_key(missing_env, missing_env.store(), service, true);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Unable to read the operating-system credential store: " + no_access);
  Status deleted = delete_master_key(missing_env.store(), service);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Unable to delete companion state: " + no_access);
}

// Runs in a fresh child process, whose library state starts clean.
void read_without_session_bus(const char* address) {
  setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  auto store = make_secret_service_store();
  BackendEnv child_env(*store);
  auto read = read_master_key(child_env, child_env.store(), unique_service_name(), false);
  std::fprintf(stderr, "[%s]", read.ok() ? "ok" : read.error().c_str());
  std::exit(0);
}

TEST(SecretServiceUnreachable, NoSessionBusMeansNoAccessWithTheLibrarysMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_without_session_bus("unix:path=/nonexistent/kavri-bus"), ::testing::ExitedWithCode(0),
              "\\[Unable to read the operating-system credential store: Couldn't access platform secure storage: "
              ".*No such file or directory\\]");
}

TEST(SecretServiceLocked, ALockedCollectionThatCannotBeUnlockedMeansNoAccess) {
  // The probe locks the default collection, so it runs in a keyring session of
  // its own; without a display no unlock prompt can be shown.
  std::string command = "env -u KAVRI_IN_KEYRING_SESSION -u DISPLAY -u WAYLAND_DISPLAY " +
                        std::string(KAVRI_SOURCE_DIR) + "/scripts/with-keyring.sh " KAVRI_LOCKED_PROBE " 2>/dev/null";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
  EXPECT_EQ(pclose(child), 0) << output;
  const std::string locked =
      "Couldn't access platform secure storage: the collection is locked and could not be unlocked\n";
  EXPECT_EQ(output,
            "created\n"
            "read: Unable to read the operating-system credential store: " +
                locked + "create: Unable to read the operating-system credential store: " + locked +
                "delete: Unable to delete companion state: " + locked);
}

TEST(SecretServiceLoading, RequestsThatNeedNoKeyDoNotLoadTheClientLibrary) {
  for (const char* request : {R"({"action":"read_state",})", R"({"action":"unknown"})"}) {
    ProcessOptions options;
    options.environment["LD_DEBUG"] = "libs";
    ProcessResult result = run_helper(request, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.err.find("calling init"), std::string::npos) << "the loader trace is missing";
    EXPECT_EQ(result.err.find("libsecret"), std::string::npos) << request;
  }
}

}  // namespace
}  // namespace kavri::testing
