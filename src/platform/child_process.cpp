#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/child_launch.h"
#include "platform/system_error.h"

namespace kavri {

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

// ---- The termination signals while a child runs ----------------------------
//
// A person must never answer a dialog that nobody is waiting for. While a
// child runs, SIGTERM, SIGINT and SIGHUP end it first: the handler sends it
// SIGTERM and SIGCONT (a stopped child would hold the SIGTERM pending for
// ever), gives it about a second to end, then sends SIGKILL, reaps it, and ends
// the helper by the signal it received, at its default action. At every other
// moment the signals keep the dispositions the helper was started with; one
// that was ignored stays ignored throughout.

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long the child has to end after SIGTERM, and again after SIGKILL.
constexpr long kEndingGraceMilliseconds = 1000;
// How often, meanwhile, the handler looks whether it has ended.
constexpr int kEndingPollMilliseconds = 10;

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process id fits in what a handler can read whole");
// The child that the termination signals end first; 0 when none.
volatile sig_atomic_t g_tied_child = 0;
// The dispositions the handler stands in for, restored when the child is reaped.
struct sigaction g_previous[std::size(kTerminationSignals)];

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

long milliseconds_since(const struct timespec& start) {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Whether `child` has ended within the grace period, reaping it if so; only
// async-signal-safe calls. A child that is not there to wait for (one that
// the system reaps itself, when the helper's parent left SIGCHLD ignored)
// counts as ended.
bool reaped_in_time(pid_t child) {
  struct timespec start = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno != EINTR)) return true;
    if (milliseconds_since(start) >= kEndingGraceMilliseconds) return false;
    (void)::poll(nullptr, 0, kEndingPollMilliseconds);
  }
}

// Only async-signal-safe calls. The signal that brought the handler here is
// blocked until the handler unblocks it, and the other two are for as long as
// the handler runs.
extern "C" void end_child_then_helper(int signal) {
  int saved_errno = errno;
  pid_t child = g_tied_child;
  if (child > 0) {
    (void)::kill(child, SIGTERM);
    (void)::kill(child, SIGCONT);
    if (!reaped_in_time(child)) {
      (void)::kill(child, SIGKILL);
      (void)reaped_in_time(child);
    }
    g_tied_child = 0;
  }
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  (void)::sigaction(signal, &standard, nullptr);
  (void)::raise(signal);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &pending, nullptr);  // the raised signal ends the helper here
  errno = saved_errno;
}

// The termination signals held back for as long as the object lives.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() {
    sigset_t held = termination_signals();
    (void)::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~TerminationSignalsHeld() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Called with the termination signals held.
void tie_child(pid_t child) {
  struct sigaction handler = {};
  handler.sa_handler = end_child_then_helper;
  handler.sa_mask = termination_signals();
  handler.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    (void)::sigaction(kTerminationSignals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler == SIG_IGN) continue;
    (void)::sigaction(kTerminationSignals[i], &handler, nullptr);
  }
  g_tied_child = child;
}

// Called with the termination signals held; nothing when `child` is not tied.
void untie_child(pid_t child) {
  if (child <= 0 || g_tied_child != child) return;
  g_tied_child = 0;
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    (void)::sigaction(kTerminationSignals[i], &g_previous[i], nullptr);
  }
}

// ---- Starting the program ---------------------------------------------------

// Arranges one of the child's standard streams. For a pipe, `ours` keeps the
// helper's end and `theirs` the child's end, which the helper closes once the
// child has started.
int plan_stream(ChildStream how, int target, ChildLaunch& launch, OwnedFd& ours, OwnedFd& theirs) {
  if (how == ChildStream::kNull) return 0;
  bool child_reads = target == STDIN_FILENO;
  PipeEnds ends;
  if (int error = make_pipe(ends)) return error;
  theirs = std::move(child_reads ? ends.read : ends.write);
  ours = std::move(child_reads ? ends.write : ends.read);
  launch.streams[target] = theirs.get();
  return 0;
}

// What the child reported before its exec took hold: 0 when it did, or when
// the start left nothing to read.
int read_report(const OwnedFd& report) {
  if (!report.valid()) return 0;
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A program that ran closed the report on exec without a word; a child
  // that ended before its exec, without a word, had lost the helper.
  return got == sizeof error ? error : 0;
}

SysResult<ChildProcess> not_started(int error) { return {{}, error_from_errno(error)}; }

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

void ChildProcess::release() {
  if (pid_ < 0) return;
  TerminationSignalsHeld held;
  untie_child(pid_);
  pid_ = -1;
}

SysResult<ChildProcess> ChildProcess::start(const std::string& path, const std::vector<std::string>& arguments,
                                            const ChildStreams& streams) {
  ChildLaunch launch;
  ChildProcess child;
  OwnedFd theirs[3];
  if (int error = plan_stream(streams.input, STDIN_FILENO, launch, child.input_, theirs[0])) return not_started(error);
  if (int error = plan_stream(streams.output, STDOUT_FILENO, launch, child.output_, theirs[1])) {
    return not_started(error);
  }
  if (int error = plan_stream(streams.error, STDERR_FILENO, launch, child.error_, theirs[2])) return not_started(error);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  launch.path = path.c_str();  // exactly this path: no search of PATH
  launch.argv = argv.data();

  ChildLaunch::Started started;
  {
    // A termination signal that comes while the child starts waits until
    // the child is tied to it.
    TerminationSignalsHeld held;
    if (int error = launch_child(launch, started)) return not_started(error);
    child.pid_ = started.pid;
    tie_child(started.pid);
  }
  for (OwnedFd& end : theirs) end.reset();
  if (int error = read_report(started.report)) {
    (void)child.wait();
    return not_started(error);
  }
  return {std::move(child), {}};
}

SysResult<int> ChildProcess::wait() {
  if (pid_ < 0) return {0, error_from_errno(ECHILD)};
  // Waits without reaping: the child's number stays its own, and never another
  // process's, until it is untied from the termination signals.
  siginfo_t info = {};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int error = errno;
      release();
      return {0, error_from_errno(error)};
    }
  }
  TerminationSignalsHeld held;
  untie_child(pid_);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  int error = got < 0 ? errno : 0;
  pid_ = -1;
  if (error != 0) return {0, error_from_errno(error)};
  return {status, {}};
}

}  // namespace kavri
