#include "platform/full_sync.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace kavri {
namespace {

// What the two flushes answer, and which of them ran on which descriptor.
struct Flushes {
  int full_answer = 0;
  int plain_answer = 0;
  std::vector<int> full_calls;
  std::vector<int> plain_calls;
};
Flushes flushes;

int full_flush(int fd) {
  flushes.full_calls.push_back(fd);
  return flushes.full_answer;
}

int plain_flush(int fd) {
  flushes.plain_calls.push_back(fd);
  return flushes.plain_answer;
}

TEST(FullSync, PlainFlushOnlyWhereTheFileSystemRefusesAFullOne) {
  struct Case {
    const char* what;
    int full_answer;
    int plain_answer;
    bool plain_runs;
    int result;
  };
  const Case cases[] = {
      {"full flush done", 0, 0, false, 0},
      {"refused by an SMB share", ENOTSUP, 0, true, 0},
      {"refused as an unknown command", EINVAL, 0, true, 0},
      {"refused by a device", ENOTTY, 0, true, 0},
      {"refused, and the plain flush fails", ENOTSUP, EIO, true, EIO},
      {"the full flush fails", EIO, 0, false, EIO},
      {"the disk is gone", ENXIO, 0, false, ENXIO},
      {"not a descriptor", EBADF, 0, false, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flushes = Flushes{c.full_answer, c.plain_answer, {}, {}};
    EXPECT_EQ(flush_fully(7, full_flush, plain_flush), c.result);
    EXPECT_EQ(flushes.full_calls, std::vector<int>{7});
    EXPECT_EQ(flushes.plain_calls, c.plain_runs ? std::vector<int>{7} : std::vector<int>{});
  }
}

}  // namespace
}  // namespace kavri
