// A helper ended (TerminateProcess) at points spread over an update, under
// Wine: whenever it stops, the store reads the old document or the new one,
// never neither, and the next helper goes on from there. (On POSIX systems
// strace stops the helper at each of its calls on the store instead.)
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "helper_session.h"

namespace kavri::testing {
namespace {

// How many points of an update a helper is ended at.
constexpr int kPoints = 16;

std::string document(int n, std::uint64_t revision) {
  return R"({"n":)" + std::to_string(n) + R"(,"revision":)" + std::to_string(revision) + "}";
}

TEST(CrashConsistency, AHelperEndedDuringAnUpdateLeavesTheOldOrTheNewDocument) {
  ASSERT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
  HelperSession session;
  ASSERT_EQ(session.line(swap_request(0, R"({"n":0})")),
            R"({"ok":true,"result":{"revision":1,"state":)" + document(0, 1) + "}}\n");
  // How long a whole update takes here, from the helper's start to its end.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(session.line(swap_request(1, R"({"n":1})")),
            R"({"ok":true,"result":{"revision":2,"state":)" + document(1, 2) + "}}\n");
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  int n = 1, old_kept = 0, new_taken = 0;
  std::uint64_t revision = 2;
  for (int point = 0; point < kPoints; ++point) {
    SCOPED_TRACE("ended after " + std::to_string(whole.count() * point / kPoints) + " ms");
    ProcessOptions options;
    options.wrapper = {KAVRI_KILL_AFTER_PATH, std::to_string(whole.count() * point / kPoints)};
    ProcessResult ended = session.run(swap_request(revision, R"({"n":)" + std::to_string(n + 1) + "}"), options);
    const std::string old_line = read_line(document(n, revision));
    const std::string new_line = read_line(document(n + 1, revision + 1));
    const std::string read = session.line(kReadRequest);
    if (read == new_line) {
      ++n;
      ++revision;
      ++new_taken;
    } else {
      EXPECT_EQ(read, old_line) << "the ended helper answered " << ended.out;
      EXPECT_EQ(ended.out, "") << "an update reported done was lost";
      ++old_kept;
    }
  }
  // The next update goes on from what the store reads.
  EXPECT_EQ(session.line(swap_request(revision, R"({"n":-1})")), R"({"ok":true,"result":{"revision":)" +
                                                                     std::to_string(revision + 1) + R"(,"state":)" +
                                                                     document(-1, revision + 1) + "}}\n");
  std::cout << "crash consistency: an update takes " << whole.count() << " ms; of " << kPoints
            << " helpers ended during one, " << old_kept << " left the old document and " << new_taken
            << " the new one\n";
  EXPECT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
}

}  // namespace
}  // namespace kavri::testing
