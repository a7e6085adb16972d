// Fork and exec: the child asks for a parent-death signal between the two
// (Linux) and closes every descriptor beyond its streams itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/child_launch.h"
#include "platform/child_process.h"
#include "platform/open_descriptors.h"

extern char** environ;

namespace kavri {

namespace {

// Everything the child needs between fork and exec, made beforehand: the child
// of a process that may have other threads makes only async-signal-safe calls.
struct Plan {
  const ChildLaunch* launch = nullptr;
  // The write end of the pipe on which the child reports why it did not run the program.
  int report = -1;
  // The descriptors open before the fork, for a system that cannot close a
  // range; empty when they could not be listed.
  std::vector<int> open_descriptors;
  // Where descriptor numbers end when they could not be listed.
  int descriptor_limit = 0;
  pid_t parent = 0;
};

[[noreturn]] void child_failed(const Plan& plan, int error) {
  ssize_t wrote = ::write(plan.report, &error, sizeof error);
  (void)wrote;
  ::_exit(127);
}

// Where descriptor numbers end: the hard limit, which no descriptor can lie
// beyond (the soft limit can be lowered below descriptors already open).
int descriptor_limit() {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max > INT_MAX) {
    return INT_MAX;
  }
  return static_cast<int>(limit.rlim_max);
}

// Closes every descriptor above the standard streams but the report.
void close_other_descriptors(const Plan& plan) {
#if defined(__linux__) && defined(SYS_close_range)
  // The report lies above the standard streams (make_pipe).
  unsigned report = static_cast<unsigned>(plan.report);
  bool below = report == STDERR_FILENO + 1U || ::syscall(SYS_close_range, STDERR_FILENO + 1U, report - 1, 0U) == 0;
  if (below && ::syscall(SYS_close_range, report + 1, ~0U, 0U) == 0) return;
#endif
  auto close_one = [&plan](int fd) {
    if (fd > STDERR_FILENO && fd != plan.report) (void)::close(fd);
  };
  if (!plan.open_descriptors.empty()) {
    for (int fd : plan.open_descriptors) close_one(fd);
    return;
  }
  for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd) close_one(fd);
}

[[noreturn]] void run_child(const Plan& plan) {
  // Every signal at its default disposition (SIGKILL and SIGSTOP refuse the
  // call, having no other), and none blocked only once that is so.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);

  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    int source = plan.launch->streams[target];
    if (source < 0) {
      source = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (source < 0) child_failed(plan, errno);
      if (source == target) continue;
    }
    if (::dup2(source, target) < 0) child_failed(plan, errno);
    if (plan.launch->streams[target] < 0) (void)::close(source);
  }
  // The three streams and the report, which closes on exec; nothing else.
  close_other_descriptors(plan);

#if defined(__linux__)
  // The program ends with the helper, even one killed outright. A helper that
  // died before the request took hold has left this child to another parent:
  // then nobody waits for the program, and it does not run.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) child_failed(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
#endif

  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.launch->path, plan.launch->argv, environ);
  child_failed(plan, errno);
}

}  // namespace

int launch_child(const ChildLaunch& launch, ChildLaunch::Started& started) {
  PipeEnds report;
  if (int error = make_pipe(report)) return error;
  Plan plan;
  plan.launch = &launch;
  plan.report = report.write.get();
  plan.open_descriptors = open_descriptors();
  plan.descriptor_limit = descriptor_limit();
  plan.parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) run_child(plan);
  started.pid = pid;
  started.report = std::move(report.read);
  return 0;
}

}  // namespace kavri
