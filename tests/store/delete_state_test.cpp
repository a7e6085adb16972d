#include "store/delete_state_action.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::Call;
using testing::file_content;
using testing::Store;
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
    EXPECT_EQ(text_of(handle_delete_state(store.env, store.services, c.expected)), c.result);
    EXPECT_TRUE(store.keys.entries.empty());
    EXPECT_FALSE(exists(store.home.state()));
    EXPECT_FALSE(exists(store.home.next()));
    EXPECT_FALSE(exists(store.home.backup()));
    EXPECT_MODE(store.home.directory(), 0700);
    EXPECT_MODE(store.home.lock(), 0600);
    EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
              std::string(R"({"state":)") + testing::kDefaultDocument + "}");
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
    EXPECT_EQ(text_of(handle_delete_state(store.env, store.services, c.expected)), std::string("error: ") + c.error);
    EXPECT_EQ(store.keys.entries, keys_before);
    EXPECT_EQ(file_content(store.home.state()), state_before);
    EXPECT_EQ(file_content(store.home.next()), "staged");
    EXPECT_EQ(store.env.count(Call::RemoveFile), 0);
  }
}

// The key goes last: when it cannot be removed the files are already gone, the
// store reads as the default document, and a deletion at revision 0 finishes.
TEST(DeleteState, AKeyStoreFailureComesAfterTheFiles) {
  Store store;
  store.plant(store.home.state(), R"({"revision":4})");
  testing::put_file(store.home.next(), "staged");
  store.keys.fail_delete = CredentialStoreError{CredentialStoreErrorKind::PlatformFailure, "refused"};
  Outcome<json::Document> result = handle_delete_state(store.env, store.services, 4);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unable to delete companion state: Platform secure storage failure: refused");
  EXPECT_FALSE(exists(store.home.state()));
  EXPECT_FALSE(exists(store.home.next()));
  EXPECT_EQ(store.keys.entries.size(), 1u);
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
            std::string(R"({"state":)") + testing::kDefaultDocument + "}");
  store.keys.fail_delete.reset();
  EXPECT_EQ(text_of(handle_delete_state(store.env, store.services, 0)), R"({"deleted":true,"revision":1})");
  EXPECT_TRUE(store.keys.entries.empty());
}

// A file that cannot be removed stops the deletion with the key and the state
// file still in place, so the store keeps reading its document, and a second
// deletion once the obstacle is gone completes.
TEST(DeleteState, StopsAtTheFirstFileThatCannotBeRemoved) {
  struct Case {
    const char* name;
    const char* suffix;
    bool next_left, backup_left;
  };
  const Case cases[] = {
      {"backup file", ".backup", true, true},
      {"staged file", ".next", true, false},
      {"state file", ".enc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.state(), R"({"revision":1})");
    store.plant(store.home.backup(), R"({"revision":0})");
    testing::put_file(store.home.next(), "staged");
    store.env.fail(Call::RemoveFile, EACCES, c.suffix);
    EXPECT_EQ(text_of(handle_delete_state(store.env, store.services, 1)),
              "error: Unable to delete encrypted companion state: " + system_error_text(EACCES));
    EXPECT_EQ(store.keys.entries.size(), 1u) << "the key goes last";
    EXPECT_TRUE(exists(store.home.state()));
    EXPECT_EQ(exists(store.home.next()), c.next_left);
    EXPECT_EQ(exists(store.home.backup()), c.backup_left);

    testing::FaultEnv retry(store.home.home());
    EXPECT_EQ(text_of(handle_read_state(retry, store.services)), R"({"state":{"revision":1}})");
    EXPECT_EQ(text_of(handle_delete_state(retry, store.services, 1)), R"({"deleted":true,"revision":2})");
    EXPECT_TRUE(store.keys.entries.empty());
  }
}

// A directory at the staged path stops the deletion after the backup, before
// the state file and the key: the store still reads its document instead of
// being locked out by a missing key.
TEST(DeleteState, ADirectoryAtTheStagedPathStopsTheDeletion) {
  Store store;
  store.plant(store.home.state(), R"({"revision":3})");
  store.plant(store.home.backup(), R"({"revision":2})");
  std::string state_before = *file_content(store.home.state());
  std::filesystem::create_directory(store.home.next());
  Outcome<json::Document> result = handle_delete_state(store.env, store.services, 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Unable to delete encrypted companion state: ", 0), 0u) << result.error();
  EXPECT_EQ(store.keys.entries.size(), 1u);
  EXPECT_EQ(file_content(store.home.state()), state_before);
  EXPECT_FALSE(exists(store.home.backup()));
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)), R"({"state":{"revision":3}})");
  std::filesystem::remove(store.home.next());
  EXPECT_EQ(text_of(handle_delete_state(store.env, store.services, 3)), R"({"deleted":true,"revision":4})");
  EXPECT_TRUE(store.keys.entries.empty());
}

}  // namespace
}  // namespace kavri
