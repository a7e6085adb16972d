// How a child process is started on this system: by fork and exec where the
// child has to ask for a parent-death signal between the two (Linux and the
// other POSIX systems, child_launch_fork.cpp), by posix_spawn on Apple
// (child_launch_spawn.cpp), which has no such signal and closes every
// descriptor the child is not given in one flag. ChildProcess (child_process.h)
// prepares the streams and ties the child to the termination signals.
#pragma once

#include <sys/types.h>

#include "platform/owned_fd.h"

namespace kavri {

struct ChildLaunch {
  const char* path = nullptr;   // run as it is, with no search of PATH
  char* const* argv = nullptr;  // ended by a null pointer
  // Per standard stream: the descriptor it becomes a copy of, or -1 for the null device.
  int streams[3] = {-1, -1, -1};

  struct Started {
    pid_t pid = -1;
    // Where the child reports, as an errno value, why it did not run the
    // program; it closes on exec. Invalid when the start already said so.
    OwnedFd report;
  };
};

// Starts the child: it keeps its three standard streams and no other
// descriptor, has an empty signal mask and every signal at its default
// disposition. Called with the termination signals blocked; the value is 0 or
// the errno of what failed.
int launch_child(const ChildLaunch& launch, ChildLaunch::Started& started);

}  // namespace kavri
