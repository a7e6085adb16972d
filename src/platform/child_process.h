// Child processes with their standard streams wired to pipes or the null device.
//
// The one place where the helper creates pipes, starts programs and waits for
// them. Reading and writing the pipes goes through Env like any other file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/owned_fd.h"

namespace kavri {

struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

// A new pipe whose ends are closed on exec and lie above the standard
// streams (pipe2(2) where there is one; Apple has pipe(2) and fcntl(2)).
// The value is 0 or the errno of the call that failed.
int make_pipe(PipeEnds& ends);

// How one of the child's standard streams is set up.
enum class ChildStream {
  kPipe,  // a new pipe between the helper and the child
  kNull,  // the null device
};

struct ChildStreams {
  ChildStream input = ChildStream::kPipe;
  ChildStream output = ChildStream::kPipe;
  ChildStream error = ChildStream::kNull;
};

// A started child and the helper's ends of its pipes. Letting go of it closes
// those ends; it neither waits for the child nor stops it.
//
// From its start until it has been waited for, the child ends with the helper:
// SIGTERM, SIGINT or SIGHUP (unless the helper was started with it ignored)
// first sends the child SIGTERM and SIGCONT, gives it about a second to end,
// then SIGKILL, reaps it, and ends the helper by the same signal at its
// default action. On Linux the child also receives SIGTERM when the helper
// dies any other way, SIGKILL included. One child at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  // Starts the program at exactly `path` (no search of PATH) with `arguments`
  // after the program name. The child inherits the environment and the working
  // directory but no descriptor beyond its three streams, and starts with an
  // empty signal mask and every signal at its default disposition. The error
  // is that of whatever failed, the program's exec included.
  static SysResult<ChildProcess> start(const std::string& path, const std::vector<std::string>& arguments,
                                       const ChildStreams& streams);

  // The write end of the child's standard input; invalid unless piped.
  OwnedFd& input() { return input_; }
  // The read end of the child's standard output; invalid unless piped.
  OwnedFd& output() { return output_; }
  // The read end of the child's standard error; invalid unless piped.
  OwnedFd& error() { return error_; }

  // Waits for the child to end, repeating a wait that a signal interrupts.
  // The value is the raw wait status.
  SysResult<int> wait();

 private:
  // Unties the child from the helper's termination signals, without waiting.
  void release();

  pid_t pid_ = -1;
  OwnedFd input_;
  OwnedFd output_;
  OwnedFd error_;
};

}  // namespace kavri
