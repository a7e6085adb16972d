// Another program holding a store file open without FILE_SHARE_DELETE (an
// antivirus scanner, an indexer, a backup tool): under Wine, which refuses
// the rename and the removal of such a file as Windows does, an action waits
// a moment for it, and when it is held longer the action fails with its usual
// text and the store stays as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/windows_error.h"
#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store/read_state_action.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::document_of;
using testing::Store;
using testing::text_of;

// Whether another open of the file that shares everything and asks to delete
// it is refused now: what the holder's open causes.
bool held_now(const std::string& path) {
  HANDLE probe = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  return probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

// The hold-file program holding `path` for `milliseconds`, from the moment
// the constructor returns; ended with the object.
class Holder {
 public:
  Holder(const std::string& path, int milliseconds) {
    std::string command = "\"" KAVRI_HOLD_FILE_PATH "\" \"" + path + "\" " + std::to_string(milliseconds);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process_)) {
      ADD_FAILURE() << "cannot start hold-file: " << GetLastError();
      return;
    }
    CloseHandle(process_.hThread);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held_now(path) && std::chrono::steady_clock::now() < deadline) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(held_now(path)) << "hold-file did not take " << path;
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { release(); }
  void release() {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
    process_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION process_{};
};

Outcome<json::Document> swap(Store& store, std::uint64_t expected, const std::string& state) {
  return handle_compare_and_swap(store.env, store.services, expected, document_of(state));
}

std::string read(Store& store) { return text_of(handle_read_state(store.env, store.services)); }

struct Action {
  const char* name;
  std::function<Outcome<json::Document>(Store&)> run;
  const char* answer;   // while held a moment
  std::string failure;  // while held for good
};

const std::vector<Action>& actions() {
  static const std::vector<Action> all = {
      {"compare_and_swap", [](Store& store) { return swap(store, 1, R"({"b":2})"); },
       R"({"revision":2,"state":{"b":2,"revision":2}})",
       "Unable to stage the previous companion state: " + system_error_text(windows_error(ERROR_SHARING_VIOLATION))},
      {"delete_state", [](Store& store) { return handle_delete_state(store.env, store.services, 1); },
       R"({"deleted":true,"revision":2})",
       "Unable to delete encrypted companion state: " + system_error_text(windows_error(ERROR_SHARING_VIOLATION))},
  };
  return all;
}

TEST(SharingViolations, AStateFileHeldForAMomentIsWaitedFor) {
  for (const Action& action : actions()) {
    SCOPED_TRACE(action.name);
    Store store;
    ASSERT_EQ(text_of(swap(store, 0, R"({"a":1})")), R"({"revision":1,"state":{"a":1,"revision":1}})");
    Holder holder(store.home.state(), 1000);
    EXPECT_EQ(text_of(action.run(store)), action.answer);
  }
}

TEST(SharingViolations, AStateFileHeldForGoodFailsTheActionAndKeepsTheStore) {
  for (const Action& action : actions()) {
    SCOPED_TRACE(action.name);
    Store store;
    ASSERT_EQ(text_of(swap(store, 0, R"({"a":1})")), R"({"revision":1,"state":{"a":1,"revision":1}})");
    Holder holder(store.home.state(), 10000);
    EXPECT_EQ(text_of(action.run(store)), "error: " + action.failure);
    EXPECT_EQ(read(store), R"({"state":{"a":1,"revision":1}})");
    holder.release();
    EXPECT_EQ(read(store), R"({"state":{"a":1,"revision":1}})");
    EXPECT_EQ(text_of(swap(store, 1, R"({"c":3})")), R"({"revision":2,"state":{"c":3,"revision":2}})");
  }
}

// A backup or sync program may mark the store's files read-only: an update
// replaces them and a deletion removes them all the same, without waiting
// (a read-only file is no file in use).
TEST(ReadOnlyFiles, AreReplacedAndRemovedAllTheSame) {
  struct Case {
    const char* name;
    bool state;   // the state file read-only
    bool backup;  // a read-only backup beside it, or in its place
    bool staged;  // a read-only staged file left over
  };
  const Case cases[] = {
      {"a read-only state file", true, false, false},
      {"a read-only state file and backup", true, true, false},
      {"a read-only backup in the state file's place", false, true, false},
      {"a read-only staged file left over", false, false, true},
  };
  for (const Case& c : cases) {
    for (const Action& action : actions()) {
      SCOPED_TRACE(std::string(c.name) + ", " + action.name);
      Store store;
      ASSERT_EQ(text_of(swap(store, 0, R"({"a":1})")), R"({"revision":1,"state":{"a":1,"revision":1}})");
      const std::string state = store.home.state(), backup = store.home.backup(), staged = store.home.next();
      if (c.backup) {
        testing::put_file(backup, *testing::file_content(state));
        if (!c.state) std::filesystem::remove(state);
      }
      if (c.staged) testing::put_file(staged, "left over");
      for (const std::string& path : {state, backup, staged}) {
        if (std::filesystem::exists(path)) {
          ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
        }
      }
      EXPECT_EQ(text_of(action.run(store)), action.answer);
      EXPECT_FALSE(std::filesystem::exists(backup));
      EXPECT_FALSE(std::filesystem::exists(staged));
      if (std::string(action.name) == "delete_state") {
        EXPECT_FALSE(std::filesystem::exists(state));
      } else {
        EXPECT_EQ(read(store), R"({"state":{"b":2,"revision":2}})");
      }
    }
  }
}

}  // namespace
}  // namespace kavri
