#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"

extern char** environ;

namespace kavri {

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  // Not repeated on EINTR: the descriptor is gone whatever close reports.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Descriptors 0 to 2 become the child's standard streams. A pipe end that lands
// on one of them (because the helper's own stream is closed) could be
// overwritten while the child's streams are set up, so it moves above them.
int move_above_standard_streams(OwnedFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = OwnedFd(moved);
  return 0;
}

}  // namespace

int make_pipe(PipeEnds& ends) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return errno;
  ends = PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) return errno;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  ends = PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
#endif
  if (int error = move_above_standard_streams(ends.read)) return error;
  return move_above_standard_streams(ends.write);
}

namespace {

// A posix_spawn attribute or file-action object, destroyed once it was made.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (ready_) Destroy(&object_);
  }
  int init() {
    int error = Init(&object_);
    ready_ = error == 0;
    return error;
  }
  T* get() { return &object_; }

 private:
  T object_;
  bool ready_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child starts with no signal blocked and every signal at its default
// disposition, whatever the helper's parent left the helper (SIGPIPE ignored
// by the helper itself, SIGTERM blocked or ignored by its parent): both would
// otherwise pass through exec. On Apple every descriptor that the file actions
// do not name is closed in the child.
int set_attributes(SpawnAttributes& attributes) {
  sigset_t signals;
  sigfillset(&signals);
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &signals)) return error;
  sigemptyset(&signals);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &signals)) return error;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return posix_spawnattr_setflags(attributes.get(), flags);
}

// The child keeps its three standard streams and nothing else the helper has
// open, close-on-exec or not (on Apple, the attributes see to it).
int close_other_descriptors(FileActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#else
  (void)actions;
  return 0;
#endif
}

// Arranges one of the child's standard streams. For a pipe, `ours` keeps the
// helper's end and `theirs` the child's end, which the helper closes once the
// child has started.
int plan_stream(ChildStream how, int target, FileActions& actions, OwnedFd& ours, OwnedFd& theirs) {
  bool child_reads = target == STDIN_FILENO;
  if (how == ChildStream::kNull) {
    return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  }
  PipeEnds ends;
  if (int error = make_pipe(ends)) return error;
  theirs = std::move(child_reads ? ends.read : ends.write);
  ours = std::move(child_reads ? ends.write : ends.read);
  return posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target);
}

SysResult<ChildProcess> not_started(int error) { return {{}, error_from_errno(error)}; }

}  // namespace

SysResult<ChildProcess> ChildProcess::start(const std::string& path, const std::vector<std::string>& arguments,
                                            const ChildStreams& streams) {
  FileActions actions;
  SpawnAttributes attributes;
  if (int error = actions.init()) return not_started(error);
  if (int error = attributes.init()) return not_started(error);
  if (int error = set_attributes(attributes)) return not_started(error);

  ChildProcess child;
  OwnedFd theirs[3];
  if (int error = plan_stream(streams.input, STDIN_FILENO, actions, child.input_, theirs[0])) return not_started(error);
  if (int error = plan_stream(streams.output, STDOUT_FILENO, actions, child.output_, theirs[1])) return not_started(error);
  if (int error = plan_stream(streams.error, STDERR_FILENO, actions, child.error_, theirs[2])) return not_started(error);
  if (int error = close_other_descriptors(actions)) return not_started(error);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn, unlike posix_spawnp, takes the path as it is. It reports a
  // failed exec of the program as its own result.
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ)) {
    return not_started(error);
  }
  child.pid_ = pid;
  return {std::move(child), {}};
}

SysResult<int> ChildProcess::wait() {
  if (pid_ < 0) return {0, error_from_errno(ECHILD)};
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) return {0, error_from_errno(errno)};
  }
  pid_ = -1;
  return {status, {}};
}

}  // namespace kavri
