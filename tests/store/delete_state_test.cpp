#include "store/delete_state.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::Call;
using testing::Store;
using testing::file_content;
using testing::text_of;


bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(DeleteState, RemovesKeyAndFilesAndKeepsDirectoryAndLock) {
  struct Case {
    const char* name;
    const char* state;   // planted at the state file, or nullptr
    const char* backup;  // planted at the backup, or nullptr
    bool staged;
    std::uint64_t expected;
    const char* result;
  };
  const Case cases[] = {
      {"empty store, no key", nullptr, nullptr, false, 0, R"({"deleted":true,"revision":1})"},
      {"a stored state", R"({"revision":7})", nullptr, true, 7, R"({"deleted":true,"revision":8})"},
      {"only the backup", nullptr, R"({"revision":2})", false, 2, R"({"deleted":true,"revision":3})"},
      {"only a staged file", nullptr, nullptr, true, 0, R"({"deleted":true,"revision":1})"},
      {"a revision that counts as 0", R"({"revision":"7"})", nullptr, false, 0, R"({"deleted":true,"revision":1})"},
      {"the largest revision", R"({"revision":18446744073709551615})", nullptr, false, 18446744073709551615u,
       R"({"deleted":true,"revision":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    if (c.state) store.plant(store.home.state(), c.state);
    if (c.backup) store.plant(store.home.backup(), c.backup);
    if (c.staged) testing::put_file(store.home.next(), "staged");
    EXPECT_EQ(text_of(delete_state(store.env, c.expected)), c.result);
    EXPECT_TRUE(store.keys.entries.empty());
    EXPECT_FALSE(exists(store.home.state()));
    EXPECT_FALSE(exists(store.home.next()));
    EXPECT_FALSE(exists(store.home.backup()));
    EXPECT_EQ(testing::mode_of(store.home.directory()), 0700);
    EXPECT_EQ(testing::mode_of(store.home.lock()), 0600);
    EXPECT_EQ(text_of(handle_read_state(store.env)), std::string(R"({"state":)") + testing::kDefaultDocument + "}");
  }
}

TEST(DeleteState, NothingIsDeletedWhenTheStoreCannotBeReadOrHasMoved) {
  struct Case {
    const char* name;
    bool stored;  // a state at revision 7
    bool drop_key;
    std::uint64_t expected;
    const char* error;
  };
  const Case cases[] = {
      {"empty store, stale revision", false, false, 5,
       "Companion store changed from revision 5 to 0; reload and retry."},
      {"stale revision", true, false, 6, "Companion store changed from revision 6 to 7; reload and retry."},
      {"key gone", true, true, 7,
       "The companion encryption key is missing from the operating-system credential store."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    if (c.stored) store.plant(store.home.state(), R"({"revision":7})");
    testing::put_file(store.home.next(), "staged");
    if (c.drop_key) store.keys.entries.clear();
    auto keys_before = store.keys.entries;
    std::optional<std::string> state_before = file_content(store.home.state());
    EXPECT_EQ(text_of(delete_state(store.env, c.expected)), std::string("error: ") + c.error);
    EXPECT_EQ(store.keys.entries, keys_before);
    EXPECT_EQ(file_content(store.home.state()), state_before);
    EXPECT_EQ(file_content(store.home.next()), "staged");
    EXPECT_EQ(store.env.count(Call::RemoveFile), 0);
  }
}

TEST(DeleteState, AKeyStoreFailureStopsBeforeAnyFile) {
  Store store;
  testing::put_file(store.home.next(), "staged");
  store.keys.fail_get = CredentialStoreError{CredentialStoreErrorKind::PlatformFailure, "refused"};
  store.keys.fail_delete = store.keys.fail_get;
  Outcome<json::Document> result = delete_state(store.env, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Unable to delete companion state: ", 0), 0u) << result.error();
  EXPECT_EQ(file_content(store.home.next()), "staged");
}

TEST(DeleteState, StopsAtTheFirstFileThatCannotBeRemoved) {
  struct Case {
    const char* name;
    const char* suffix;
    bool state_left, next_left, backup_left;
  };
  const Case cases[] = {
      {"state file", ".enc", true, true, true},
      {"staged file", ".next", false, true, true},
      {"backup file", ".backup", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.state(), R"({"revision":1})");
    store.plant(store.home.backup(), R"({"revision":0})");
    testing::put_file(store.home.next(), "staged");
    store.env.fail(Call::RemoveFile, EACCES, c.suffix);
    EXPECT_EQ(text_of(delete_state(store.env, 1)),
              "error: Unable to delete encrypted companion state: " + system_error_text(EACCES));
    EXPECT_TRUE(store.keys.entries.empty()) << "the key goes first";
    EXPECT_EQ(exists(store.home.state()), c.state_left);
    EXPECT_EQ(exists(store.home.next()), c.next_left);
    EXPECT_EQ(exists(store.home.backup()), c.backup_left);
  }
}

TEST(DeleteState, ADirectoryAtTheStagedPathStopsTheDeletion) {
  Store store;
  store.plant(store.home.state(), R"({"revision":3})");
  store.plant(store.home.backup(), R"({"revision":2})");
  std::string backup_before = *file_content(store.home.backup());
  std::filesystem::create_directory(store.home.next());
  Outcome<json::Document> result = delete_state(store.env, 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Unable to delete encrypted companion state: ", 0), 0u) << result.error();
  EXPECT_TRUE(store.keys.entries.empty());
  EXPECT_FALSE(exists(store.home.state()));
  EXPECT_EQ(file_content(store.home.backup()), backup_before);
  // The key is gone while the backup remains: every later read says so.
  EXPECT_EQ(text_of(handle_read_state(store.env)),
            "error: The companion encryption key is missing from the operating-system credential store.");
}

}  // namespace
}  // namespace kavri
