// The Secret Service client against the real gnome-keyring: the form of the
// item it writes, items written by other clients or kept in another
// collection, the failures that mean the service cannot be reached, and the
// answers other keyrings give, scripted in front of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "case_name.h"
#include "helper_process.h"
#include "keys/base64.h"
#include "keys/master_key.h"
#include "keys/secret_service_store.h"
#include "scripted_libsecret.h"
#include "secret_service_items.h"

namespace kavri::testing {
namespace {

// The base64 text of a key of 32 bytes of `fill`.
std::string encoded(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(MasterKey::kSize, fill);
  return base64_encode(bytes.data(), bytes.size());
}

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

// The keyring keeps its session collection in memory and adds to it without a
// prompt: a collection that is not the default one.
TEST_F(SecretServiceStoreTest, AKeyInAnotherCollectionIsTheKeyAndIsUsedWhereItIs) {
  const std::string elsewhere = encoded(0x3C);
  plant_item({{"service", service}, {"account", kMasterKeyAccount}}, elsewhere, "session");

  for (bool create : {false, true}) {
    auto key = read_master_key(env, env.store(), service, create);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(base64_encode(key.value().data(), MasterKey::kSize), elsewhere);
  }
  EXPECT_TRUE(items_of_service(service).empty());
  ASSERT_FALSE(store->set_text(service, kMasterKeyAccount, "second").has_value());
  auto kept = items_of_service(service, "session");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data, "second");
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items_of_service(service, "session").empty());
}

TEST_F(SecretServiceStoreTest, OfTwoKeysTheDefaultCollectionsIsPreferredUnlessTheOtherOpensTheState) {
  const std::string in_default = encoded(0x5A), elsewhere = encoded(0x3C);
  plant_item({{"service", service}, {"account", kMasterKeyAccount}}, elsewhere, "session");
  plant_item({{"service", service}, {"account", kMasterKeyAccount}}, in_default);
  const auto text_of = [](const Outcome<MasterKey>& key) {
    return key.ok() ? base64_encode(key.value().data(), MasterKey::kSize) : key.error();
  };

  EXPECT_EQ(text_of(read_master_key(env, env.store(), service, false)), in_default);
  std::vector<std::string> asked;
  const KeyCheck opens_elsewhere = [&](const MasterKey& key) {
    asked.push_back(base64_encode(key.data(), MasterKey::kSize));
    return asked.back() == elsewhere;
  };
  EXPECT_EQ(text_of(read_master_key(env, env.store(), service, false, opens_elsewhere)), elsewhere);
  // The last key offered is taken unasked.
  EXPECT_EQ(asked, std::vector<std::string>{in_default});
  asked.clear();
  const KeyCheck opens_default = [&](const MasterKey& key) {
    asked.push_back(base64_encode(key.data(), MasterKey::kSize));
    return asked.back() == in_default;
  };
  EXPECT_EQ(text_of(read_master_key(env, env.store(), service, false, opens_default)), in_default);
  EXPECT_EQ(asked, std::vector<std::string>{in_default});

  // The item in use is the one that was taken last: the other one stays.
  ASSERT_TRUE(read_master_key(env, env.store(), service, false, opens_elsewhere).ok());
  ASSERT_FALSE(store->set_text(service, kMasterKeyAccount, encoded(0x11)).has_value());
  EXPECT_EQ(items_of_service(service, "session").at(0).data, encoded(0x11));
  EXPECT_EQ(items_of_service(service).at(0).data, in_default);
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items_of_service(service, "session").empty());
  EXPECT_EQ(items_of_service(service).size(), 1u);
  ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  EXPECT_TRUE(items_of_service(service).empty());
}

// Answers that gnome-keyring gives only at times, or that other keyrings give,
// scripted in front of it: what each action then answers, and how many items
// of the key there are afterwards. A row runs a read, a read that may create
// the key, and a deletion, in that order.
struct ScriptedCase {
  const char* name;
  std::map<std::string, std::string> script;  // KAVRI_SCRIPT_<name> = value
  bool planted;                               // whether the key is in the default collection at the start
  std::string read, create, remove;           // "ok", "missing" or the error text
  std::size_t items_after;
};
void PrintTo(const ScriptedCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kRead = "Unable to read the operating-system credential store: ";
constexpr const char* kStore = "Unable to store the companion encryption key: ";
constexpr const char* kDelete = "Unable to delete companion state: ";
const std::string kLocked =
    "Couldn't access platform secure storage: the collection is locked and could not be unlocked";
const std::string kRefused =
    "Couldn't access platform secure storage: the keyring refused access to the key (the request was denied); allow "
    "it in the keyring program and try again";
const std::string kNoAnswer =
    "Couldn't access platform secure storage: the keyring did not answer in time (it may be waiting to be "
    "unlocked); unlock it and try again";
const std::string kNoDefault =
    "Couldn't access platform secure storage: there is no default keyring to keep the key in; create or choose one "
    "in the keyring program";
const std::string kDropped =
    "Platform secure storage failure: the keyring reported the key stored, but does not hold it";
const std::string kFailedSearch = std::string("Platform secure storage failure: ") + KAVRI_SCRIPTED_SEARCH_MESSAGE;

// A row in which every action fails with the store's `text` after its own prefix.
ScriptedCase failing(const char* name, std::map<std::string, std::string> script, bool planted,
                     const std::string& text) {
  return {name, std::move(script), planted, kRead + text, kRead + text, kDelete + text, planted ? 1u : 0u};
}

const ScriptedCase kScriptedCases[] = {
    failing("a search held until the library gives up", {{"SEARCH", "timeout"}}, true, kNoAnswer),
    failing("a failed search never makes a key", {{"SEARCH", "fail"}}, false, kFailedSearch),
    failing("a collection that stays locked hides no missing key", {{"LOCKED", "always"}}, false, kLocked),
    failing("an item withheld from an unlocked collection", {{"SEARCH", "locked-items"}, {"UNLOCK", "refuse"}}, true,
            kRefused),
    failing("an item of a collection that stays locked",
            {{"SEARCH", "locked-items"}, {"UNLOCK", "refuse"}, {"LOCKED", "always"}}, true, kLocked),
    failing("an unlock held until the library gives up", {{"SEARCH", "locked-items"}, {"UNLOCK", "timeout"}}, true,
            kNoAnswer),
    {"a collection that shows its items once asked to unlock", {{"LOCKED", "until-unlock"}}, true, "ok", "ok", "ok", 0},
    {"an unlocked item is used as it is", {{"UNLOCK", "refuse"}}, true, "ok", "ok", "ok", 0},
    failing("a default collection the keyring does not list, and that stays locked",
            {{"UNLISTED", "1"}, {"LOCKED", "always"}}, false, kLocked),
    {"a default collection the keyring does not list, locked until asked",
     {{"UNLISTED", "1"}, {"LOCKED", "until-unlock"}},
     true,
     "ok",
     "ok",
     "ok",
     0},
    {"a store the keyring reports done and does not keep",
     {{"STORE", "dropped"}},
     false,
     "missing",
     kStore + kDropped,
     "ok",
     0},
    {"no default collection, and none made when asked",
     {{"ALIAS", "none"}, {"CREATE", "dismissed"}},
     false,
     "missing",
     kStore + kNoDefault,
     "ok",
     0},
    // The collection made is the keyring's session collection.
    {"no default collection, one made at once",
     {{"ALIAS", "none"}, {"CREATE", "at-once"}},
     false,
     "missing",
     "ok",
     "ok",
     0},
    {"no default collection, one made through a prompt whose result is its path",
     {{"ALIAS", "none"}, {"CREATE", "prompt-path"}},
     false,
     "missing",
     "ok",
     "ok",
     0},
    {"no default collection, one made through a prompt whose result is a list of paths (KWallet's)",
     {{"ALIAS", "none"}, {"CREATE", "prompt-paths"}},
     false,
     "missing",
     "ok",
     "ok",
     0},
    {"a collection made locked, which drops what is stored while it says so, is unlocked first",
     {{"ALIAS", "none"},
      {"UNLISTED", "1"},
      {"CREATE", "prompt-paths"},
      {"LOCKED", "until-unlock"},
      {"STORE", "dropped-while-locked"}},
     false,
     "missing",
     "ok",
     "ok",
     0},
    {"a collection made that stays locked",
     {{"ALIAS", "none"}, {"UNLISTED", "1"}, {"CREATE", "at-once"}, {"LOCKED", "always"}},
     false,
     "missing",
     kStore + kLocked,
     "ok",
     0},
    {"a default that names a collection the keyring lacks",
     {{"STORE", "missing-login"}},
     false,
     "missing",
     kStore + kNoDefault,
     "ok",
     0},
    {"no default collection, the key in another one",
     {{"ALIAS", "none"}, {"CREATE", "dismissed"}},
     true,
     "ok",
     "ok",
     "ok",
     0},
};

class ScriptedSecretService : public ::testing::TestWithParam<ScriptedCase> {
 protected:
  static constexpr const char* kVariables[] = {"SEARCH", "ALIAS", "LOCKED", "UNLISTED", "UNLOCK", "STORE", "CREATE"};
  void SetUp() override {
    static int count = 0;
    setenv("KAVRI_SCRIPT_CASE", std::to_string(++count).c_str(), 1);
    for (const char* variable : kVariables) {
      auto value = GetParam().script.find(variable);
      std::string name = std::string("KAVRI_SCRIPT_") + variable;
      if (value == GetParam().script.end()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value->second.c_str(), 1);
      }
    }
  }
  void TearDown() override {
    for (const char* variable : kVariables) unsetenv((std::string("KAVRI_SCRIPT_") + variable).c_str());
  }
  std::unique_ptr<CredentialStore> scripted = make_secret_service_store({KAVRI_SCRIPTED_LIBSECRET});
  BackendEnv env{*scripted};
  std::string service = unique_service_name();
};

TEST_P(ScriptedSecretService, AnswersAsTheKeyringLeavesIt) {
  const ScriptedCase& c = GetParam();
  if (c.planted) plant_item({{"service", service}, {"account", kMasterKeyAccount}}, encoded(0x42));
  const auto outcome = [](const Outcome<MasterKey>& key) -> std::string {
    if (key.ok()) return "ok";
    return key.is(FailureCode::NotFound) ? "missing" : key.error();
  };
  EXPECT_EQ(outcome(read_master_key(env, env.store(), service, false)), c.read);
  const Outcome<MasterKey> created = read_master_key(env, env.store(), service, true);
  EXPECT_EQ(outcome(created), c.create);
  if (created.ok()) {
    // A key reported stored is there for the next request.
    auto again = scripted->get_text(service, kMasterKeyAccount);
    const std::string* text = std::get_if<std::string>(&again);
    EXPECT_TRUE(text != nullptr && *text == base64_encode(created.value().data(), MasterKey::kSize));
  }
  Status removed = delete_master_key(env.store(), service);
  EXPECT_EQ(removed.ok() ? "ok" : removed.error(), c.remove);
  EXPECT_EQ(items_of_service(service).size(), c.items_after);
  for (const auto& item : items_of_service(service)) {
    // What the test planted, untouched.
    EXPECT_EQ(item.data, encoded(0x42));
  }
  if (c.items_after != 0) {
    TearDown();
    ASSERT_TRUE(delete_master_key(env.store(), service).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ScriptedSecretService, ::testing::ValuesIn(kScriptedCases), CaseName());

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

TEST(SecretServiceLocked, ALockedCollectionThatCannotBeUnlockedMeansNoAccessAndUnlockedReadsAgain) {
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
                "delete: Unable to delete companion state: " + locked + "unlocked: the same key\n");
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
