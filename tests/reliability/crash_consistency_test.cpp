// A helper killed at any file-system call of an update or a deletion leaves a
// store that a fresh helper reads as the document before the action or the
// one after it, never an error and never a mix, and that takes the next update.
//
// The real, unmodified binary runs under strace, which delivers SIGKILL on
// entry to the nth call of one system call made on the store's paths; n goes
// up until the action completes before reaching it.
#include <signal.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_session.h"

namespace kavri::testing {
namespace {

// How many calls of each system call the helper's main thread makes on the
// store's paths, from an strace log.
std::map<std::string, int> calls_in_log(const std::string& log_path) {
  std::map<std::string, int> calls;
  std::ifstream log(log_path);
  std::string main_pid;
  for (std::string line; std::getline(log, line);) {
    std::size_t gap = line.find(' ');
    if (gap == std::string::npos) continue;
    std::string pid = line.substr(0, gap);
    if (main_pid.empty()) main_pid = pid;
    std::size_t name = line.find_first_not_of(' ', gap);
    std::size_t open = line.find('(', name);
    if (pid != main_pid || open == std::string::npos || !std::isalpha(static_cast<unsigned char>(line[name]))) continue;
    ++calls[line.substr(name, open - name)];
  }
  return calls;
}

struct Scenario {
  const char* name;
  std::function<void(HelperSession&)> setup;
  std::string request;
  std::string before, after;  // the documents a reader may find
};

void setup_ok(HelperSession& session, const std::string& request) {
  ProcessResult result = session.run(request);
  ASSERT_EQ(result.out.rfind(R"({"ok":true,)", 0), 0u) << request << " -> " << result.out << result.err;
}

void store_old(HelperSession& session) { setup_ok(session, swap_request(0, R"({"marker":"old"})")); }

// An update interrupted between its renames: the previous state only under
// the backup name, and a staged file left behind.
void leave_backup_and_staged(HelperSession& session) {
  store_old(session);
  std::filesystem::rename(session.home.state(), session.home.backup());
  put_file(session.home.next(), "leftover");
}

// A state at revision 2 with a backup of revision 1 that an update failed to
// remove, and a staged file.
void leave_older_backup(HelperSession& session) {
  setup_ok(session, swap_request(0, R"({"marker":"older"})"));
  std::string older = *file_content(session.home.state());
  setup_ok(session, swap_request(1, R"({"marker":"old"})"));
  put_file(session.home.backup(), older);
  put_file(session.home.next(), "leftover");
}

const std::string kOld = R"({"marker":"old","revision":1})";
const std::string kNew = R"({"marker":"new","revision":2})";

std::vector<Scenario> scenarios() {
  return {
      {"first write", [](HelperSession&) {}, swap_request(0, R"({"marker":"new"})"), kDefaultDocument,
       R"({"marker":"new","revision":1})"},
      {"update", store_old, swap_request(1, R"({"marker":"new"})"), kOld, kNew},
      {"update from a leftover backup and staged file", leave_backup_and_staged, swap_request(1, R"({"marker":"new"})"),
       kOld, kNew},
      {"deletion", leave_older_backup, delete_request(2), R"({"marker":"old","revision":2})", kDefaultDocument},
      {"deletion from a leftover backup and staged file", leave_backup_and_staged, delete_request(1), kOld,
       kDefaultDocument},
  };
}

// The revision of a read line that holds `document`.
std::uint64_t revision_of(const std::string& document) {
  std::size_t at = document.rfind(R"("revision":)");
  return std::stoull(document.substr(at + 11));
}

struct Tally {
  int kill_points = 0, survived = 0, read_before = 0, read_after = 0;
};

// Runs the scenario's action from the snapshot, killed at the nth `call`;
// false when the action completed before reaching it.
bool kill_and_check(const Scenario& s, HelperSession& session, const StoreSnapshot& snapshot, const std::string& call,
                    int n, Tally& tally) {
  snapshot.restore();
  ProcessOptions options;
  options.wrapper = strace_on_store(
      session.home, {"-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
  ProcessResult killed = session.run(s.request, options);
  if (killed.signal != SIGKILL) {
    EXPECT_EQ(killed.exit_status, 0) << killed.err;
    return false;
  }
  ++tally.kill_points;
  SCOPED_TRACE("killed at " + call + " #" + std::to_string(n));
  std::string read = session.line(kReadRequest);
  bool before = read == read_line(s.before), after = read == read_line(s.after);
  EXPECT_TRUE(before || after) << read;
  if (!before && !after) return true;
  std::uint64_t revision = revision_of(before ? s.before : s.after);
  std::string next = session.line(swap_request(revision, R"({"marker":"next"})"));
  bool updated = next.rfind(R"({"ok":true,"result":{"revision":)" + std::to_string(revision + 1) + ",", 0) == 0;
  EXPECT_TRUE(updated) << next;
  tally.survived += updated ? 1 : 0;
  (before ? tally.read_before : tally.read_after) += 1;
  return true;
}

// The calls that the scenario's action makes on the store's paths, from a
// clean traced run.
std::map<std::string, int> traced_calls(const Scenario& s, HelperSession& session) {
  std::string log_path = session.home.home() + "/strace.log";
  ProcessOptions options;
  options.wrapper = strace_on_store(session.home, {"-o", log_path});
  ProcessResult clean = session.run(s.request, options);
  EXPECT_EQ(clean.exit_status, 0) << clean.err;
  EXPECT_EQ(session.line(kReadRequest), read_line(s.after));
  return calls_in_log(log_path);
}

TEST(CrashConsistency, AKilledActionLeavesTheOldOrTheNewDocument) {
  if (long_proofs_skipped()) GTEST_SKIP() << "runs in the optimised build on the bare helper only";
  Tally total;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                                 "\n");
    HelperSession session;
    s.setup(session);
    StoreSnapshot snapshot(session.home);
    std::map<std::string, int> calls = traced_calls(s, session);
    ASSERT_FALSE(calls.empty()) << "strace saw no call on the store";

    Tally tally;
    for (const auto& [call, count] : calls) {
      int n = 1;
      // A few more than the clean run made, in case a killed run takes another path.
      while (n <= count + 4 && kill_and_check(s, session, snapshot, call, n, tally)) ++n;
      EXPECT_GT(n, count) << call << " was not reached as often as in the clean run";
    }
    std::cout << s.name << ": " << tally.kill_points << " kill points, " << tally.survived << " survived ("
              << tally.read_before << " read the document before, " << tally.read_after << " the one after)\n";
    total.kill_points += tally.kill_points;
    total.survived += tally.survived;
  }
  std::cout << "crash consistency: " << total.kill_points << " kill points, " << total.survived << " survived\n";
  RecordProperty("kill_points", total.kill_points);
  RecordProperty("survived", total.survived);
  EXPECT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
}

}  // namespace
}  // namespace kavri::testing
