#include "store/compare_and_swap_action.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "keys/base64.h"
#include "platform/system_error.h"
#include "store/delete_state_action.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::Call;
using testing::document_of;
using testing::file_content;
using testing::Store;
using testing::text_of;

Outcome<json::Document> swap(Store& store, std::uint64_t expected, const std::string& state) {
  return handle_compare_and_swap(store.env, store.services, expected, document_of(state));
}

struct Snapshot {
  std::optional<std::string> state, next, backup;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Store& store) {
  return {file_content(store.home.state()), file_content(store.home.next()), file_content(store.home.backup())};
}

TEST(CompareAndSwap, TheFirstUpdateCreatesTheKeyAndStoresRevisionOne) {
  Store store;
  EXPECT_EQ(text_of(swap(store, 0, R"({"b":[true,null],"a":"x"})")),
            R"({"revision":1,"state":{"a":"x","b":[true,null],"revision":1}})");
  EXPECT_EQ(store.keys.entries.size(), 1u);
  EXPECT_EQ(file_content(store.home.state())->size(),
            std::string(R"({"a":"x","b":[true,null],"revision":1})").size() + 28);
  EXPECT_FALSE(file_content(store.home.next()));
  EXPECT_FALSE(file_content(store.home.backup()));
  EXPECT_MODE(store.home.state(), 0600);
  EXPECT_MODE(store.home.directory(), 0700);
  EXPECT_MODE(store.home.lock(), 0600);
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
            R"({"state":{"a":"x","b":[true,null],"revision":1}})");
  EXPECT_EQ(store.env.open_descriptors(), 0u);
}

TEST(CompareAndSwap, OfSeveralKeysTheOneThatOpensTheStateIsReadAndKept) {
  Store store;
  ASSERT_TRUE(swap(store, 0, R"({"a":1})").ok());
  const auto entries = store.keys.entries;
  // Another key, of the same names, that the credential store prefers (one in its default collection).
  std::vector<std::uint8_t> stray(MasterKey::kSize, 0x5A);
  store.keys.offered_first = {base64_encode(stray.data(), stray.size())};

  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)), R"({"state":{"a":1,"revision":1}})");
  EXPECT_EQ(text_of(swap(store, 1, R"({"a":2})")), R"({"revision":2,"state":{"a":2,"revision":2}})");
  EXPECT_EQ(store.keys.entries, entries);
  // Without a state there is nothing to choose by: the preferred key seals, and then opens, the next state.
  ASSERT_TRUE(text_of(handle_delete_state(store.env, store.services, 2)).find(R"("deleted":true)") !=
              std::string::npos);
  EXPECT_TRUE(store.keys.entries.empty());
  EXPECT_EQ(text_of(swap(store, 0, R"({"a":3})")), R"({"revision":1,"state":{"a":3,"revision":1}})");
  EXPECT_TRUE(store.keys.entries.empty());
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)), R"({"state":{"a":3,"revision":1}})");
}

// The answer carries the stored text as it is: it has to be what reading the state gives.
TEST(CompareAndSwap, TheAnswerIsTheStateAsReadBack) {
  std::string sent = "{";
  for (int i = 0; i < 3000; ++i) {
    sent +=
        "\"k" + std::to_string(i) + "\":{\"s\":\"caf\\u00e9 \\\"q\\\"\",\"f\":1e5,\"n\":-" + std::to_string(i) + "},";
  }
  sent += "\"a\":[]}";
  Store store;
  store.plant(store.home.state(), R"({"revision":4})");
  const std::string answer = text_of(swap(store, 4, sent));
  const std::string read = text_of(handle_read_state(store.env, store.services));
  ASSERT_EQ(read.substr(0, 9), R"({"state":)");
  EXPECT_EQ(answer, R"({"revision":5,"state":)" + read.substr(9));
  EXPECT_NE(answer.find(R"("k10":{"f":100000.0,"n":-10,"s":"café \"q\""})"), std::string::npos);
}

#if !defined(_WIN32)  // POSIX only: Windows lets no one write or replace the file the update holds open
// Another program, ignoring the lock, puts its own sealing of the new revision
// in place right after the update's rename: the answer is still in the
// writer's form, on one line.
TEST(CompareAndSwap, AForeignTextReadBackIsAnsweredInTheWritersForm) {
  struct Replacing final : EnvWrapper {
    Replacing(Env& target, std::string at, std::string replacement)
        : EnvWrapper(target), path(std::move(at)), sealing(std::move(replacement)) {}
    SysStatus sync_directory(NativeFile directory) override {
      testing::put_file(path, sealing);
      return EnvWrapper::sync_directory(directory);
    }
    std::string path, sealing;
  };
  Store store;
  Replacing env(store.env, store.home.state(), store.seal_plaintext("{ \"revision\" : 1 ,\n \"b\" : 1 , \"a\" : 2 }"));
  EXPECT_EQ(text_of(handle_compare_and_swap(env, store.services, 0, document_of("{}"))),
            R"({"revision":1,"state":{"a":2,"b":1,"revision":1}})");
}
#endif

TEST(CompareAndSwap, TheHelperOwnsTheRevisionMember) {
  struct Case {
    const char* stored;  // nullptr: empty store
    std::uint64_t expected;
    const char* sent;
    const char* result;
  };
  const Case cases[] = {
      {nullptr, 0, R"({"revision":"mine"})", R"({"revision":1,"state":{"revision":1}})"},
      {nullptr, 0, R"({"revision":-4})", R"({"revision":1,"state":{"revision":1}})"},
      {nullptr, 0, R"({"revision":99})", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":6})", 6, R"({"revision":[6]})", R"({"revision":7,"state":{"revision":7}})"},
      {R"({"other":1})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":-3})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":2.0})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":2e0})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":"5"})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":18446744073709551616})", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {"[5]", 0, "{}", R"({"revision":1,"state":{"revision":1}})"},
      {R"({"revision":18446744073709551615})", 18446744073709551615u, "{}", R"({"revision":0,"state":{"revision":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "empty") + " <- " + c.sent);
    Store store;
    if (c.stored) store.plant(store.home.state(), c.stored);
    EXPECT_EQ(text_of(swap(store, c.expected, c.sent)), c.result);
  }
}

TEST(CompareAndSwap, ARejectedRequestTouchesNoFileAndMakesNoKey) {
  struct Case {
    bool stored;  // a state at revision 3
    std::uint64_t expected;
    const char* sent;
    const char* error;
  };
  const Case cases[] = {
      {true, 0, "{}", "Companion store changed from revision 0 to 3; reload and retry."},
      {true, 4, "[]", "Companion store changed from revision 4 to 3; reload and retry."},
      {false, 2, "null", "Companion store changed from revision 2 to 0; reload and retry."},
      {false, 0, "[1]", "Companion state must be a JSON object."},
      {false, 0, "\"text\"", "Companion state must be a JSON object."},
      {false, 0, "7", "Companion state must be a JSON object."},
      {false, 0, "false", "Companion state must be a JSON object."},
      {false, 0, "null", "Companion state must be a JSON object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Store store;
    if (c.stored) store.plant(store.home.state(), R"({"revision":3})");
    // A backup beside a state file is a leftover; without one it would be read.
    if (c.stored) testing::put_file(store.home.backup(), "stale");
    testing::put_file(store.home.next(), "leftover");
    std::size_t keys_before = store.keys.entries.size();
    Snapshot before = snapshot(store);
    EXPECT_EQ(text_of(swap(store, c.expected, c.sent)), std::string("error: ") + c.error);
    EXPECT_TRUE(snapshot(store) == before);
    EXPECT_EQ(store.keys.entries.size(), keys_before);
  }
}

// Both revision-checked actions report a store that moved on as a conflict,
// and only that.
TEST(CompareAndSwap, OnlyAStoreThatMovedOnIsAConflict) {
  Store store;
  store.plant(store.home.state(), R"({"revision":3})");
  EXPECT_TRUE(swap(store, 2, "{}").is(FailureCode::Conflict));
  EXPECT_TRUE(handle_delete_state(store.env, store.services, 4).is(FailureCode::Conflict));
  Outcome<json::Document> not_an_object = swap(store, 3, "[]");
  EXPECT_FALSE(not_an_object.ok());
  EXPECT_FALSE(not_an_object.is(FailureCode::Conflict));
}

TEST(CompareAndSwap, ALeftoverStagedFileNeverReachesTheStateFile) {
  Store store;
  store.plant(store.home.state(), R"({"revision":1})");
  testing::put_file(store.home.next(), std::string(4096, 'L'));
  EXPECT_EQ(text_of(swap(store, 1, R"({"k":"v"})")), R"({"revision":2,"state":{"k":"v","revision":2}})");
  EXPECT_EQ(file_content(store.home.state())->size(), std::string(R"({"k":"v","revision":2})").size() + 28);
  EXPECT_FALSE(file_content(store.home.next()));
}

// An update that stopped between its renames left only the backup; the next
// update starts from it and ends with only the new state file.
TEST(CompareAndSwap, AnInterruptedUpdateIsContinuedFromTheBackup) {
  Store store;
  store.plant(store.home.backup(), R"({"revision":5})");
  EXPECT_EQ(text_of(swap(store, 5, "{}")), R"({"revision":6,"state":{"revision":6}})");
  EXPECT_TRUE(file_content(store.home.state()));
  EXPECT_FALSE(file_content(store.home.backup()));
  EXPECT_FALSE(file_content(store.home.next()));
}

TEST(CompareAndSwap, SealingFailuresLeaveTheFilesAlone) {
  Store store;
  testing::put_file(store.home.next(), "leftover");
  store.keys.fail_set = CredentialStoreError{CredentialStoreErrorKind::PlatformFailure, "refused"};
  Snapshot before = snapshot(store);
  Outcome<json::Document> result = swap(store, 0, "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Unable to store the companion encryption key: ", 0), 0u) << result.error();
  EXPECT_TRUE(snapshot(store) == before);
}

TEST(CompareAndSwap, ReadBackFailuresKeepTheNewState) {
  struct Case {
    const char* name;
    Call call;
    int error;  // 0: the activation rename pretends to succeed
    int nth;
    std::string text;
  };
  const Case cases[] = {
      {"reading back", Call::OpenFile, EIO, 2, "Unable to read encrypted companion state: " + system_error_text(EIO)},
      {"a revision that did not arrive", Call::ReplaceFile, testing::kPretend, 1,
       "Companion state readback verification failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.state(), R"({"revision":1})");
    store.env.fail(c.call, c.error, ".enc", c.nth);
    EXPECT_EQ(text_of(swap(store, 1, "{}")), "error: " + c.text);
    EXPECT_EQ(store.env.open_descriptors(), 0u);
  }
  Store store;
  store.plant(store.home.state(), R"({"revision":1})");
  store.env.fail(Call::OpenFile, EIO, ".enc", 2);
  (void)swap(store, 1, "{}");
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), R"({"revision":2})");
}

TEST(CompareAndSwap, AFailedDirectoryFlushIsReportedAndTheNewStateStays) {
  Store store;
  store.plant(store.home.state(), R"({"revision":1})");
  store.env.fail(Call::SyncDirectory, EIO);
  EXPECT_EQ(text_of(swap(store, 1, "{}")),
            "error: Unable to persist encrypted companion state: " + system_error_text(EIO));
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), R"({"revision":2})");
  EXPECT_EQ(text_of(swap(store, 2, "{}")), R"({"revision":3,"state":{"revision":3}})");
  EXPECT_FALSE(file_content(store.home.backup()));
}

TEST(CompareAndSwap, ALockFailureEndsTheActionAtOnce) {
  Store store;
  store.env.fail(Call::LockFile, ENOLCK);
  EXPECT_EQ(text_of(swap(store, 0, "{}")),
            "error: Unable to acquire companion update lock: " + system_error_text(ENOLCK));
  EXPECT_EQ(store.env.count(Call::OpenFile, ".enc"), 0);
  EXPECT_EQ(store.env.open_descriptors(), 0u);
}

}  // namespace
}  // namespace kavri
