// The one owner of a POSIX file descriptor below the Env: the Env's own calls,
// child processes and the socket probe keep every descriptor they open in one.
#pragma once

#include <unistd.h>

#include "platform/env.h"
#include "platform/owned.h"

namespace kavri {

struct Descriptor {
  using Value = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  // Not repeated on EINTR: the descriptor is gone whatever close reports.
  static void close(int fd) { ::close(fd); }
};

// A file descriptor that is closed when its owner lets go of it.
class OwnedFd : public Owned<Descriptor> {
 public:
  using Owned::Owned;
  // The descriptor as Env's calls take it.
  NativeFile native() const { return NativeFile{get()}; }
};

}  // namespace kavri
