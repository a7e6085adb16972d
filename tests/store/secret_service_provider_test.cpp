// The built helper against each Secret Service provider that Linux users
// have: gnome-keyring, KeePassXC and kwalletd5. Every case runs inside a
// session of its own (scripts/with-keyring.sh --provider, started by CTest),
// which KAVRI_KEYRING_PROVIDER names; scripts/keyring-control.sh locks,
// unlocks, moves the default collection and stops the provider.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "helper_session.h"
#include "keys/master_key.h"
#include "store_files.h"

namespace kavri {
namespace {

using testing::ProcessResult;

const std::string kControl = std::string(KAVRI_SOURCE_DIR) + "/scripts/keyring-control.sh";

// The error line of an answer, or "" for a success.
std::string error_of(const std::string& line) {
  const std::string start = R"({"ok":false,"error":")";
  if (line.rfind(start, 0) != 0) return "";
  return line.substr(start.size(), line.size() - start.size() - 3);
}

// The store's action prefixes before the kind of a credential-store failure.
const std::string kReadPrefix = "Unable to read the operating-system credential store: ";
const std::string kStorePrefix = "Unable to store the companion encryption key: ";
const std::string kNoAccess = "Couldn't access platform secure storage: ";

// A NoAccess text after one of the action's prefixes, never the text that
// means the key is gone for good.
::testing::AssertionResult is_no_access(const std::string& line, const std::vector<std::string>& prefixes) {
  const std::string error = error_of(line);
  if (error.find("is missing") != std::string::npos) return ::testing::AssertionFailure() << "missing: " << line;
  for (const std::string& prefix : prefixes) {
    if (error.rfind(prefix + kNoAccess, 0) == 0) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not the NoAccess kind: " << line;
}

class SecretServiceProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVRI_KEYRING_PROVIDER") == nullptr) {
      GTEST_SKIP() << "runs inside scripts/with-keyring.sh --provider";
    }
  }

  // One request through the helper. With `refusing`, every prompt the
  // provider shows meanwhile is dismissed at once, as by a person who cancels
  // it (on no display nobody could answer it).
  std::string run(const std::string& request, bool refusing = false) {
    testing::ProcessOptions options;
    if (refusing) {
      options.wrapper = {"sh", "-c",
                         "\"$0\" refuse-prompts >/dev/null 2>&1 & refuser=$!; \"$@\"; status=$?; kill $refuser; "
                         "wait $refuser; exit $status",
                         kControl};
    }
    // Longer than libsecret's own 25 s for a call, so that its answer is seen.
    options.wrapper.insert(options.wrapper.begin(), {"timeout", "-s", "KILL", "60"});
    ProcessResult result = session_.run(request, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }
  std::string read(bool refusing = false) { return run(testing::kReadRequest, refusing); }
  std::string swap(std::uint64_t expected, bool refusing = false) {
    return run(testing::swap_request(expected, R"({"n":)" + std::to_string(expected) + "}"), refusing);
  }
  std::string remove(std::uint64_t expected) { return run(testing::delete_request(expected)); }

  static void control(const std::string& action) {
    testing::ProcessOptions options;
    options.arguments = {action};
    ProcessResult result = testing::run_process(kControl, "", options);
    ASSERT_EQ(result.exit_status, 0) << action << ": " << result.err;
  }

  // How many items in every collection carry the key's two attributes (a
  // collection that says it is locked unlocked first: kwalletd5 lists no item of it).
  static int key_items() {
    testing::ProcessOptions options;
    options.arguments = {"search",  "--all",          "--unlock", "service", credential_service_name(),
                         "account", kMasterKeyAccount};
    std::istringstream listing(testing::run_process("secret-tool", "", options).out);
    int count = 0;
    for (std::string line; std::getline(listing, line);) {
      if (line.rfind("[/", 0) == 0) ++count;  // each item starts with its object path in brackets
    }
    return count;
  }

  // How many of the items that carry the key's two attributes are in the
  // collection that the default alias names, by their object paths.
  static int default_key_items() {
    const auto secrets = [](std::vector<std::string> arguments) {
      testing::ProcessOptions options;
      options.arguments = {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets"};
      options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
      return testing::run_process("dbus-send", "", options).out;
    };
    const auto paths = [](const std::string& reply) {
      std::vector<std::string> found;
      const std::string start = "object path \"";
      for (std::size_t at = reply.find(start); at != std::string::npos; at = reply.find(start, at + 1)) {
        const std::size_t from = at + start.size();
        found.push_back(reply.substr(from, reply.find('"', from) - from));
      }
      return found;
    };
    const std::vector<std::string> alias =
        paths(secrets({"org.freedesktop.Secret.Service.ReadAlias", "string:default"}));
    if (alias.size() != 1) return -1;
    int count = 0;
    for (const std::string& item : paths(
             secrets({"org.freedesktop.Secret.Service.SearchItems",
                      "dict:string:string:service," + credential_service_name() + ",account," + kMasterKeyAccount}))) {
      if (item.rfind(alias[0] + "/", 0) == 0) ++count;
    }
    return count;
  }

  // A read of the state written by swap(0).
  static std::string first_state() {
    return R"({"ok":true,"result":{"state":{"n":0,"revision":1}}})"
           "\n";
  }

  testing::HelperSession session_;
};

TEST_F(SecretServiceProvider, AStoreLivesThroughReadUpdateReadDeleteRead) {
  EXPECT_EQ(read(), testing::read_line(testing::kDefaultDocument));
  EXPECT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  EXPECT_EQ(key_items(), 1);
  EXPECT_EQ(read(), first_state());
  EXPECT_EQ(swap(1), R"({"ok":true,"result":{"revision":2,"state":{"n":1,"revision":2}}})"
                     "\n");
  EXPECT_EQ(remove(2), R"({"ok":true,"result":{"deleted":true,"revision":3}})"
                       "\n");
  EXPECT_EQ(key_items(), 0);
  EXPECT_EQ(read(), testing::read_line(testing::kDefaultDocument));
}

// KeePassXC moves the default alias to its active database; gnome-keyring
// and kwalletd5 move it when told. The key stays where it was made, and is
// still the key: read, updated in place (no second key in the new default),
// and deleted.
TEST_F(SecretServiceProvider, AKeyOutsideTheDefaultCollectionIsStillTheKey) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("switch-default");
  EXPECT_EQ(read(), first_state());
  EXPECT_EQ(swap(1), R"({"ok":true,"result":{"revision":2,"state":{"n":1,"revision":2}}})"
                     "\n");
  EXPECT_EQ(key_items(), 1);
  EXPECT_EQ(read(), R"({"ok":true,"result":{"state":{"n":1,"revision":2}}})"
                    "\n");
  EXPECT_EQ(remove(2), R"({"ok":true,"result":{"deleted":true,"revision":3}})"
                       "\n");
  EXPECT_EQ(key_items(), 0);
}

// A second key item in the collection that is now the default (a stray copy,
// another program's) never shadows the key that opens the state: the state
// reads, and an update goes to the item in use.
TEST_F(SecretServiceProvider, AStrayKeyInTheDefaultCollectionDoesNotShadowTheKey) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("switch-default");
  testing::ProcessOptions options;
  options.arguments = {"store", "--label=stray", "service", credential_service_name(), "account", kMasterKeyAccount};
  // A well-formed key (32 bytes in base64) that opens nothing.
  ASSERT_EQ(testing::run_process("secret-tool", std::string(43, 'A') + "=", options).exit_status, 0);
  ASSERT_EQ(key_items(), 2);
  EXPECT_EQ(read(), first_state());
  EXPECT_EQ(swap(1), R"({"ok":true,"result":{"revision":2,"state":{"n":1,"revision":2}}})"
                     "\n");
  EXPECT_EQ(key_items(), 2);
  EXPECT_EQ(read(), R"({"ok":true,"result":{"state":{"n":1,"revision":2}}})"
                    "\n");
}

// The first key goes into the collection that is the default when it is made,
// though that says it is locked (kwalletd5's reopened wallets do until a
// client unlocks them, and keep nothing written to them before): it is there,
// and the next request reads the state with it.
TEST_F(SecretServiceProvider, AFirstKeyIsKeptInTheDefaultCollectionThatSaysItIsLocked) {
  control("lock");
  control("switch-default");
  control("unlock");
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  EXPECT_EQ(default_key_items(), 1);
  EXPECT_EQ(key_items(), 1);
  EXPECT_EQ(read(), first_state());
}

// A locked collection may hold the key: while it stays locked (its unlock
// prompt cancelled) every keyed request is the NoAccess text.
TEST_F(SecretServiceProvider, ALockedCollectionIsNeverAMissingKey) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("lock");
  EXPECT_TRUE(is_no_access(read(true), {kReadPrefix}));
  EXPECT_TRUE(is_no_access(swap(1, true), {kReadPrefix}));
  EXPECT_TRUE(std::filesystem::exists(session_.home.state()));
}

// Unlocked again (gnome-keyring and KeePassXC with the password; kwalletd5's
// wallet opened, whose collection still says it is locked until a client asks
// to unlock it), the state reads again.
TEST_F(SecretServiceProvider, AnUnlockedCollectionReadsAgain) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("lock");
  control("unlock");
  EXPECT_EQ(read(), first_state());
  EXPECT_EQ(key_items(), 1);
}

// No collection is the default (no login keyring, no database exposing a
// group, no wallet): the first key cannot be made, the provider's offer to
// make a collection is refused, and the answer says so; the failed search is
// never followed by a key.
TEST_F(SecretServiceProvider, WithNoDefaultCollectionNoKeyIsMade) {
  const std::string answer = swap(0, true);
  const std::string error = error_of(answer);
  EXPECT_TRUE(error.rfind(kStorePrefix + kNoAccess, 0) == 0 || error.rfind(kReadPrefix + kNoAccess, 0) == 0) << answer;
  EXPECT_EQ(error.find("missing"), std::string::npos) << answer;
  EXPECT_EQ(key_items(), 0);
}

// The provider ends between two requests: every keyed request is the NoAccess
// text, and the state file stays.
TEST_F(SecretServiceProvider, AProviderGoneIsNeverAMissingKey) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("stop");
  EXPECT_TRUE(is_no_access(read(), {kReadPrefix}));
  EXPECT_TRUE(is_no_access(swap(1), {kReadPrefix}));
  EXPECT_TRUE(is_no_access(remove(1), {kReadPrefix}));
  EXPECT_TRUE(std::filesystem::exists(session_.home.state()));
}

// KeePassXC with its own settings (KAVRI_KEEPASSXC_SETTINGS=default) asks the
// person before each process reads the key. Refused, the answer is the
// NoAccess text that says so: neither "missing" nor the locked collection's.
TEST_F(SecretServiceProvider, ARefusedAccessIsNeitherMissingNorLocked) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "compare_and_swap" : "read_state");
    const std::string answer = update ? swap(1, true) : read(true);
    EXPECT_TRUE(is_no_access(answer, {kReadPrefix}));
    EXPECT_EQ(answer.find("locked"), std::string::npos) << answer;
  }
  EXPECT_TRUE(std::filesystem::exists(session_.home.state()));
}

// With its own settings KeePassXC holds a search in a locked database until
// the person unlocks it, longer than libsecret waits for an answer: that is
// the NoAccess text (the keyring did not answer), not a platform failure.
TEST_F(SecretServiceProvider, AStoreThatDoesNotAnswerIsNoAccess) {
  ASSERT_EQ(swap(0), R"({"ok":true,"result":{"revision":1,"state":{"n":0,"revision":1}}})"
                     "\n");
  control("lock");
  EXPECT_TRUE(is_no_access(read(), {kReadPrefix}));
}

}  // namespace
}  // namespace kavri
