// What a test reads of a file beside the helper's own calls: its owner-only
// protection and whether its lock is free.
#pragma once

#include <string>

namespace kavri::testing {

// POSIX: the permission bits, or -1 when nothing is at the path. Windows has
// access lists instead: the bits that an owner-only list stands for (a
// protected list with one entry, full control for the user of this process),
// 0700 for a directory and 0600 for a file; 0 for any other list; -1 when
// nothing is at the path.
int mode_of(const std::string& path);

// Whether mode_of reads back what the helper set. Wine accepts an access list
// and keeps none: it answers with one made from the file's mode bits.
bool modes_readable();

// Expects the bits of mode_of at `path`, where the system lets them be read.
#define EXPECT_MODE(path, bits)              \
  if (!::kavri::testing::modes_readable()) { \
  } else                                     \
    EXPECT_EQ(::kavri::testing::mode_of(path), bits)

// Whether another open file of `path` could take its exclusive lock now,
// without waiting.
bool another_could_lock(const std::string& path);

}  // namespace kavri::testing
