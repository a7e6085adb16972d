// Every file-system and credential-store call of the three store actions
// fails in turn, with each error number that call can meet: the action
// answers with the exact text of the step that failed (or succeeds where the
// step only tidies up or repeats an interrupted transfer), closes every file
// it opened, and leaves the files as the failure of that step leaves them. A
// fresh reader then finds the document from before the action or the one
// after it, never an error.
//
// ENOENT is injected only where it can arise under the lock: into calls that
// create (directories, the staged file, the lock file) and into replacements.
// A file that exists does not vanish under the lock.
#include <cerrno>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store_fixture.h"

namespace kavri::testing {
namespace {

// Fails the nth call (counted from 1) of one operation, else forwards.
class FaultingCredentialStore final : public CredentialStore {
 public:
  enum Operation { Get, Set, Delete };
  explicit FaultingCredentialStore(CredentialStore& target) : target_(target) {}
  void fail(Operation operation, int nth, CredentialStoreError error) {
    operation_ = operation;
    nth_ = nth;
    error_ = std::move(error);
  }
  int calls(Operation operation) const { return seen_[operation]; }

  std::variant<std::string, CredentialStoreError> get_text(const std::string& s, const std::string& a) override {
    if (hit(Get)) return *error_;
    return target_.get_text(s, a);
  }
  std::optional<CredentialStoreError> set_text(const std::string& s, const std::string& a,
                                               const std::string& text) override {
    if (hit(Set)) return error_;
    return target_.set_text(s, a, text);
  }
  std::optional<CredentialStoreError> delete_entry(const std::string& s, const std::string& a) override {
    if (hit(Delete)) return error_;
    return target_.delete_entry(s, a);
  }

 private:
  bool hit(Operation operation) { return ++seen_[operation] == nth_ && operation == operation_ && error_; }
  CredentialStore& target_;
  Operation operation_ = Get;
  int nth_ = 0;
  std::optional<CredentialStoreError> error_;
  int seen_[3] = {0, 0, 0};
};

enum class Action { Read, Swap, Delete };

// The starting store.
struct StartingStore {
  const char* name;
  bool has_key;
  std::function<void(Store&)> plant;
};

const std::string kOld = R"({"marker":"old","revision":1})";

std::vector<StartingStore> starting_stores() {
  return {
      {"empty home", false, [](Store& s) { std::filesystem::remove_all(s.home.data_root()); }},
      {"stored state", true, [](Store& s) { s.plant(s.home.state(), kOld); }},
      {"leftover backup and staged file", true,
       [](Store& s) {
         s.plant(s.home.backup(), kOld);
         put_file(s.home.next(), "leftover");
       }},
  };
}

// What the failing step leaves behind.
enum class Left {
  Untouched,       // all three files as before
  StagedRemoved,   // the state file and its backup as before, no staged file
  Staged,          // the staged file written or begun, the others as before
  PreviousStaged,  // the state file kept, its backup removed, the staged file written
  Restored,        // the previous state back under the state file's name, no backup
  InPlace,         // the new state under the state file's name, no staged file
  BackupGone,      // deletion stopped after the backup
  StagedGone,      // deletion stopped after the backup and the staged file
  FilesGone,       // deletion removed the files and kept the key
  Done,            // as after a clean run
};

struct Expectation {
  std::string error;  // empty for success
  Left left;
};

struct Files {
  std::optional<std::string> state, next, backup;
};

Files files_of(const TempHome& home) {
  return {file_content(home.state()), file_content(home.next()), file_content(home.backup())};
}

Outcome<json::Document> perform(Action action, Env& env, const Services& services, std::uint64_t expected) {
  switch (action) {
    case Action::Read:
      return handle_read_state(env, services);
    case Action::Swap:
      return handle_compare_and_swap(env, services, expected, document_of(R"({"marker":"new"})"));
    case Action::Delete:
      return handle_delete_state(env, services, expected);
  }
  return fail("unknown action");
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The error numbers that each call can meet.
std::vector<int> errors_for(const LoggedCall& c) {
  switch (c.call) {
    case Call::MakeDirectory:
      return {ENOENT, EACCES, ENOSPC, EIO};
    case Call::RestrictDirectory:
      return {EACCES, ELOOP, EPERM, EIO};
    case Call::RestrictFile:
      return {EACCES, EIO};
    case Call::OpenFile:
      if (ends_with(c.path, ".next")) return {ENOENT, EEXIST, ELOOP, EACCES, ENOSPC, EIO, EINTR};
      if (ends_with(c.path, ".lock")) return {ENOENT, ELOOP, EINVAL, EACCES, EISDIR, ENOSPC, EIO, EINTR};
      return {EACCES, EISDIR, EIO, EINTR};
    case Call::ReadFile:
      return {EIO, EISDIR, EINTR};
    case Call::WriteFile:
      return {ENOSPC, EIO, EINTR};
    case Call::SyncFileData:
    case Call::SyncDirectory:
      return {EIO, ENOSPC, EINTR};
    case Call::LockFile:
      return {EINTR, EIO};
    case Call::UnlockFile:
      return {EIO};
    case Call::ReplaceFile:
      return {ENOENT, EACCES, EXDEV, EISDIR, ENOSPC, EIO};
    case Call::RemoveFile:
      return {EACCES, EISDIR, EIO};
    case Call::QueryStatus:
      return {EACCES, EIO};
    case Call::SecureRandom:
      return {EIO};
  }
  return {};
}

// Where the calls of one clean run fall.
struct Phases {
  std::size_t staged_open = SIZE_MAX;  // the first call of writing the new state
  std::size_t activation = SIZE_MAX;   // the rename that puts it in place
};

Phases phases_of(const std::vector<LoggedCall>& log) {
  Phases p;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].call == Call::OpenFile && ends_with(log[i].path, ".next") && p.staged_open == SIZE_MAX) {
      p.staged_open = i;
    }
    if (log[i].call == Call::ReplaceFile && ends_with(log[i].path, ".enc")) p.activation = i;
  }
  return p;
}

// A failed flush of the directory: after an update's renames, or after a
// deletion's removals and before its key.
Expectation directory_flush_failed(Action action, const std::string& text) {
  if (action == Action::Delete) return {"Unable to delete encrypted companion state: " + text, Left::FilesGone};
  return {"Unable to persist encrypted companion state: " + text, Left::InPlace};
}

// The outcome of a store action whose call `i` of the clean run, the nth of
// its kind on its path, fails with `error`.
Expectation expected_for(Action action, const StartingStore& setup, const std::vector<LoggedCall>& log, std::size_t i,
                         int nth, int error, bool directory_existed) {
  const LoggedCall& c = log[i];
  const std::string text = system_error_text(error);
  const Phases p = phases_of(log);
  const bool after_activation = i > p.activation && p.activation != SIZE_MAX;
  const Left read_left = after_activation ? Left::InPlace : Left::Untouched;
  switch (c.call) {
    case Call::MakeDirectory:
      // The chain makes a missing parent and tries once more; an existing
      // directory is no failure.
      if ((error == ENOENT && nth == 1) || directory_existed) return {"", Left::Done};
      return {"Unable to create companion data directory: " + text, Left::Untouched};
    case Call::RestrictDirectory:
      return {"Unable to restrict companion directory permissions: " + text, Left::Untouched};
    case Call::OpenFile:
      if (ends_with(c.path, ".lock")) return {"Unable to open companion update lock: " + text, Left::Untouched};
      // What stood at the staged path is gone by now.
      if (ends_with(c.path, ".next"))
        return {"Unable to stage encrypted companion state: " + text, Left::StagedRemoved};
      return {"Unable to read encrypted companion state: " + text, read_left};
    case Call::RestrictFile:
      return {"Unable to restrict companion lock permissions: " + text,
              ends_with(c.path, ".next") ? Left::Staged : Left::Untouched};
    case Call::ReadFile:
      if (error == EINTR) return {"", Left::Done};
      return {"Unable to read encrypted companion state: " + text, read_left};
    case Call::WriteFile:
      if (error == EINTR) return {"", Left::Done};
      return {"Unable to persist encrypted companion state: " + text, Left::Staged};
    case Call::SyncFileData:
      return {"Unable to persist encrypted companion state: " + text, Left::Staged};
    case Call::SyncDirectory:
      return directory_flush_failed(action, text);
    case Call::LockFile:
      return {"Unable to acquire companion update lock: " + text, Left::Untouched};
    case Call::UnlockFile:
    case Call::QueryStatus:
      return {"", Left::Done};
    case Call::ReplaceFile:
      if (ends_with(c.path, ".backup"))
        return {"Unable to stage the previous companion state: " + text, Left::PreviousStaged};
      return {"Unable to activate encrypted companion state: " + text, Left::Restored};
    case Call::RemoveFile: {
      // The update clears the staged path before it creates the staged file there.
      if (action == Action::Swap && ends_with(c.path, ".next")) {
        return {"Unable to stage encrypted companion state: " + text, Left::Untouched};
      }
      if (action != Action::Delete) return {"", Left::Done};
      const std::string deletion = "Unable to delete encrypted companion state: " + text;
      if (ends_with(c.path, ".backup")) return {deletion, Left::Untouched};
      if (ends_with(c.path, ".next")) return {deletion, Left::BackupGone};
      return {deletion, Left::StagedGone};
    }
    case Call::SecureRandom: {
      std::size_t first_draw = 0;
      while (log[first_draw].call != Call::SecureRandom) ++first_draw;
      if (!setup.has_key && i == first_draw) {
        return {"Unable to create the companion encryption key: " + text, Left::Untouched};
      }
      return {"Unable to draw a nonce for companion state encryption: " + text, Left::Untouched};
    }
  }
  return {"unexpected call", Left::Untouched};
}

// The outcome of a store action whose nth credential-store operation fails.
Expectation expected_for(Action action, FaultingCredentialStore::Operation operation, int nth, int gets,
                         const CredentialStoreError& error) {
  switch (operation) {
    case FaultingCredentialStore::Get: {
      bool read_back = action == Action::Swap && nth == gets;
      return {"Unable to read the operating-system credential store: " + error.text(),
              read_back ? Left::InPlace : Left::Untouched};
    }
    case FaultingCredentialStore::Set:
      return {"Unable to store the companion encryption key: " + error.text(), Left::Untouched};
    case FaultingCredentialStore::Delete:
      (void)action;
      return {"Unable to delete companion state: " + error.text(), Left::FilesGone};
  }
  return {"unexpected operation", Left::Untouched};
}

struct Subject {
  const char* name;
  Action action;
  std::string after;  // the document a fresh reader finds after a clean run
};

// One run of the action with one fault; checks what it answers and leaves.
class Trial {
 public:
  // The store is planted through its own Env, so that the action's Env logs
  // and counts the action's calls only.
  Trial(const StartingStore& setup, const Subject& subject) : setup_(setup), subject_(subject) {
    setup.plant(store_);
    before_ = files_of(store_.home);
    directory_existed_ = std::filesystem::exists(store_.home.directory());
  }
  FaultEnv& env() { return env_; }
  const std::string& home() const { return store_.home.home(); }
  FaultingCredentialStore& keys() { return faulting_; }
  bool directory_existed() const { return directory_existed_; }
  std::uint64_t expected_revision() const { return setup_.has_key ? 1 : 0; }

  std::string run() { return text_of(perform(subject_.action, env_, services_, expected_revision())); }

  void check(const std::string& answer, const Expectation& e, const std::string& clean_answer) {
    EXPECT_EQ(answer, e.error.empty() ? clean_answer : "error: " + e.error);
    EXPECT_EQ(env_.open_descriptors(), 0u);
    const std::string old_document = setup_.has_key ? kOld : kDefaultDocument;
    Files now = files_of(store_.home);
    std::string reader_finds = old_document;
    if (e.left == Left::InPlace || e.left == Left::FilesGone || e.left == Left::Done) reader_finds = subject_.after;
    // A deletion that removed the backup of a store without a state file has
    // already reached the default document.
    if ((e.left == Left::BackupGone || e.left == Left::StagedGone) && !before_.state) reader_finds = kDefaultDocument;
    FaultEnv fresh(store_.home.home());
    EXPECT_EQ(text_of(handle_read_state(fresh, store_.services)), R"({"state":)" + reader_finds + "}");
    switch (e.left) {
      case Left::Untouched:
        EXPECT_EQ(now.state, before_.state);
        EXPECT_EQ(now.next, before_.next);
        EXPECT_EQ(now.backup, before_.backup);
        break;
      case Left::StagedRemoved:
        EXPECT_EQ(now.state, before_.state);
        EXPECT_FALSE(now.next.has_value());
        EXPECT_EQ(now.backup, before_.backup);
        break;
      case Left::Staged:
        EXPECT_EQ(now.state, before_.state);
        EXPECT_TRUE(now.next.has_value());
        EXPECT_EQ(now.backup, before_.backup);
        break;
      case Left::PreviousStaged:
        EXPECT_EQ(now.state, before_.state);
        EXPECT_TRUE(now.next.has_value());
        EXPECT_FALSE(now.backup.has_value());
        break;
      case Left::Restored:
        EXPECT_EQ(now.state, before_.state ? before_.state : before_.backup);
        EXPECT_TRUE(now.next.has_value());
        EXPECT_FALSE(now.backup.has_value());
        break;
      case Left::InPlace:
        EXPECT_FALSE(now.next.has_value());
        break;
      case Left::BackupGone:
      case Left::StagedGone:
        EXPECT_EQ(now.state, before_.state);
        EXPECT_EQ(now.next.has_value(), e.left == Left::BackupGone && before_.next.has_value());
        EXPECT_FALSE(now.backup.has_value());
        EXPECT_EQ(store_.keys.entries.empty(), !setup_.has_key);
        break;
      case Left::FilesGone:
        EXPECT_FALSE(now.state || now.next || now.backup);
        EXPECT_EQ(store_.keys.entries.empty(), !setup_.has_key);
        break;
      case Left::Done:
        break;
    }
  }

 private:
  const StartingStore& setup_;
  const Subject& subject_;
  Store store_;
  FaultEnv env_{store_.home.home()};
  FaultingCredentialStore faulting_{store_.keys};
  Services services_ = services_with(faulting_);
  Files before_;
  bool directory_existed_ = false;
};

struct Tally {
  int injected = 0, errors = 0, absorbed = 0;
};

TEST(FaultSweep, EveryCallFailsInTurnWithTheExactTextAndSafeFiles) {
  const CredentialStoreError key_errors[] = {
      {CredentialStoreErrorKind::NoAccess, "the keyring is locked"},
      {CredentialStoreErrorKind::PlatformFailure, "the service stopped"},
      {CredentialStoreErrorKind::BadEncoding, {}},
  };
  Tally tally;
  for (const StartingStore& setup : starting_stores()) {
    const std::string old_document = setup.has_key ? kOld : kDefaultDocument;
    const std::string next_revision = setup.has_key ? "2" : "1";
    const Subject subjects[] = {
        {"read", Action::Read, old_document},
        {"compare-and-swap", Action::Swap, R"({"marker":"new","revision":)" + next_revision + "}"},
        {"deletion", Action::Delete, kDefaultDocument},
    };
    for (const Subject& subject : subjects) {
      SCOPED_TRACE(std::string(setup.name) + ", " + subject.name);
      Trial clean(setup, subject);
      const std::string clean_answer = clean.run();
      ASSERT_EQ(clean_answer.rfind("error", 0), std::string::npos) << clean_answer;
      clean.check(clean_answer, {"", Left::Done}, clean_answer);
      const std::vector<LoggedCall> log = clean.env().log();

      for (std::size_t i = 0; i < log.size(); ++i) {
        // Every trial has a home of its own: calls are matched by their path below the home.
        const std::size_t home_at = log[i].path.rfind(clean.home());
        const std::string suffix =
            home_at == std::string::npos ? log[i].path : log[i].path.substr(home_at + clean.home().size());
        int nth = 0;
        for (std::size_t k = 0; k <= i; ++k) nth += log[k].call == log[i].call && ends_with(log[k].path, suffix);
        for (int error : errors_for(log[i])) {
          SCOPED_TRACE("call " + std::to_string(i) + " " + log[i].path + " #" + std::to_string(nth) + ": " +
                       system_error_text(error));
          Trial trial(setup, subject);
          trial.env().fail(log[i].call, error, suffix, nth);
          Expectation e = expected_for(subject.action, setup, log, i, nth, error, trial.directory_existed());
          trial.check(trial.run(), e, clean_answer);
          ++tally.injected;
          ++(e.error.empty() ? tally.absorbed : tally.errors);
        }
      }
      const int gets = clean.keys().calls(FaultingCredentialStore::Get);
      for (auto operation :
           {FaultingCredentialStore::Get, FaultingCredentialStore::Set, FaultingCredentialStore::Delete}) {
        for (int nth = 1; nth <= clean.keys().calls(operation); ++nth) {
          for (const CredentialStoreError& error : key_errors) {
            if (error.kind == CredentialStoreErrorKind::BadEncoding && operation != FaultingCredentialStore::Get)
              continue;
            SCOPED_TRACE("credential store operation " + std::to_string(operation) + " #" + std::to_string(nth) + ": " +
                         error.text());
            Trial trial(setup, subject);
            trial.keys().fail(operation, nth, error);
            trial.check(trial.run(), expected_for(subject.action, operation, nth, gets, error), clean_answer);
            ++tally.injected;
            ++tally.errors;
          }
        }
      }
    }
  }
  std::cout << "fault sweep: " << tally.injected << " faults injected, " << tally.errors
            << " reported with their text, " << tally.absorbed
            << " absorbed (ignored tidy-up, repeated interrupted transfer, existing directory)\n";
  RecordProperty("faults_injected", tally.injected);
}

}  // namespace
}  // namespace kavri::testing
