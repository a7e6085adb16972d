// The child-process wrapper: what a started program inherits of the helper's
// signal state, and how it ends with the helper.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kavri {
namespace {

// A signal blocked or ignored here for as long as the object lives.
class SignalState {
 public:
  SignalState(int signal, bool blocked, bool ignored) : signal_(signal), ignored_(ignored) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, &previous_mask_);
    if (ignored) {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(signal, &ignore, &previous_action_);
    }
  }
  ~SignalState() {
    if (ignored_) sigaction(signal_, &previous_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

 private:
  int signal_;
  bool ignored_;
  sigset_t previous_mask_;
  struct sigaction previous_action_ = {};
};

// A program sends itself a signal that a parent had blocked or ignored: it
// still ends by it, since blocked signals and ignored dispositions would
// otherwise pass through exec to the dialog tool.
TEST(ChildProcess, StartsWithNoSignalBlockedOrIgnored) {
  struct Case {
    const char* name;
    int signal;
    bool blocked, ignored;
  };
  const Case cases[] = {
      {"SIGTERM blocked", SIGTERM, true, false},
      {"SIGTERM ignored", SIGTERM, false, true},
      {"SIGTERM blocked and ignored", SIGTERM, true, true},
      {"SIGPIPE ignored, as the helper runs", SIGPIPE, false, true},
      {"SIGINT blocked", SIGINT, true, false},
      {"SIGHUP ignored", SIGHUP, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalState state(c.signal, c.blocked, c.ignored);
    SysResult<ChildProcess> child =
        ChildProcess::start("/bin/sh", {"-c", "kill -" + std::to_string(c.signal) + " $$; exit 0"},
                            ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull});
    ASSERT_TRUE(child.ok()) << child.error.code;
    SysResult<int> status = child.value.wait();
    ASSERT_TRUE(status.ok()) << status.error.code;
    EXPECT_TRUE(WIFSIGNALED(status.value) && WTERMSIG(status.value) == c.signal) << "wait status " << status.value;
  }
}

// A tool run by the shell, in a directory of its own, which it tells its
// process id through the file "pid" once its traps are set.
class ToolProgram {
 public:
  ToolProgram() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-child-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  ~ToolProgram() { std::filesystem::remove_all(directory_); }
  ToolProgram(const ToolProgram&) = delete;
  ToolProgram& operator=(const ToolProgram&) = delete;

  std::string file(const char* name) const { return (directory_ / name).string(); }

  // Starts `traps`, then the note of the process id, then `body`; the process
  // that calls this is its parent.
  void start(const std::string& traps, const std::string& body) {
    std::string script =
        traps + "; echo $$ > " + file("pid.new") + " && mv " + file("pid.new") + " " + file("pid") + "; " + body;
    SysResult<ChildProcess> child = ChildProcess::start(
        "/bin/sh", {"-c", script}, ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull});
    if (!child.ok()) _exit(3);
    while (!std::filesystem::exists(file("pid"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held_ = std::move(child.value);
  }
  // The tool's process id, once it has started.
  pid_t pid() const {
    std::ifstream in(file("pid"));
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  // What the tool noted in "ended", waiting up to `seconds` for it.
  std::string note(int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (std::string text;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::ifstream in(file("ended"));
      if (std::getline(in, text)) return text;
      if (std::chrono::steady_clock::now() >= deadline) return "";
    }
  }

  // A tool that notes SIGTERM in "ended" and ends by it; it runs a minute otherwise.
  void start_noting() { start("trap 'kill $!; echo SIGTERM > " + file("ended") + "; exit 0' TERM", "sleep 60 & wait"); }

 private:
  std::filesystem::path directory_;
  ChildProcess held_;
};

bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The death tests fork the test process (gtest's "fast" style), so that the
// program's directory is the same on both sides.

// A termination signal to a process whose child runs ends the child first,
// reaps it, and then the process by the same signal.
TEST(ChildProcessDeathTest, ATerminationSignalEndsTheChildThenTheParentBySameSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ToolProgram program;
    EXPECT_EXIT(
        {
          program.start_noting();
          ::raise(signal);
          _exit(4);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_EQ(program.note(0), "SIGTERM");  // already there: the parent waited for it
    EXPECT_TRUE(process_is_gone(program.pid()));
  }
}

// A tool that does not end on SIGTERM holds the parent no longer than its
// grace: a stopped one is continued and takes the SIGTERM, one that ignores
// it is killed. Either way the parent reaps it and ends by its signal. An
// alarm far beyond the grace stands guard: a parent still waiting when it
// rings dies by SIGALRM.
TEST(ChildProcessDeathTest, ATerminationSignalEndsAToolThatWillNotEndOnItsOwn) {
  struct Case {
    const char* name;
    std::string traps, body;
    bool stops;  // the tool stops itself (SIGSTOP) before the signal comes
    bool notes;  // the tool notes SIGTERM in "ended" as it ends
  };
  ToolProgram program;
  const std::string noting_trap = "trap 'echo SIGTERM > " + program.file("ended") + "; exit 0' TERM";
  const Case cases[] = {
      {"stopped", noting_trap, "kill -STOP $$; sleep 60 & wait", true, true},
      {"ignoring SIGTERM", "trap '' TERM", "while :; do sleep 1; done", false, false},
      {"stopped and ignoring SIGTERM", "trap '' TERM", "kill -STOP $$; while :; do sleep 1; done", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(program.file("ended"));
    std::filesystem::remove(program.file("pid"));
    EXPECT_EXIT(
        {
          ::alarm(30);
          program.start(c.traps, c.body);
          if (c.stops) {
            siginfo_t info = {};
            if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WSTOPPED | WNOWAIT) != 0) _exit(5);
          }
          ::raise(SIGTERM);
          _exit(4);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(program.note(0), c.notes ? "SIGTERM" : "");
    EXPECT_TRUE(process_is_gone(program.pid()));
  }
}

// Killed outright, the parent cannot end the child; on Linux the system does.
TEST(ChildProcessDeathTest, AParentKilledOutrightTakesTheChildAlong) {
#if !defined(__linux__) || defined(KAVRI_APPLE_LAUNCH)
  GTEST_SKIP() << "only Linux has a parent-death signal";
#endif
  ToolProgram program;
  EXPECT_EXIT(
      {
        program.start_noting();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(program.note(10), "SIGTERM");
}

// Once the child has been waited for, the signals are back at their default.
TEST(ChildProcess, AfterTheWaitTheSignalsAreAtTheirDefaults) {
  SysResult<ChildProcess> child = ChildProcess::start(
      "/bin/sh", {"-c", "exit 0"}, ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull});
  ASSERT_TRUE(child.ok()) << child.error.code;
  ASSERT_TRUE(child.value.wait().ok());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now = {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

// ---- Descriptors -------------------------------------------------------------

// How the descriptor test ended in its own process.
enum DescriptorTestResult { kNotInherited = 0, kInherited = 1, kCannotRefuseCloseRange = 2, kSetUpFailed = 3 };

#if defined(__linux__) && defined(SYS_close_range) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A seccomp filter that answers close_range with ENOSYS, as a kernel before
// 5.9 or a container's filter does; true once close_range is seen refused.
bool refuse_close_range() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  return ::syscall(SYS_close_range, 5000U, 5000U, 0U) != 0 && errno == ENOSYS;
}
#else
bool refuse_close_range() { return false; }
#endif

// In a process of its own: descriptor 2000, open without close-on-exec above
// a soft limit of 1024, with close_range refused; whether the child has it.
DescriptorTestResult descriptor_above_soft_limit_reaches_child() {
  constexpr int kDescriptor = 2000;
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, kDescriptor) != kDescriptor) return kSetUpFailed;
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetUpFailed;
  limit.rlim_cur = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetUpFailed;
  if (!refuse_close_range()) return kCannotRefuseCloseRange;
  SysResult<ChildProcess> child = ChildProcess::start(
      "/bin/sh", {"-c", "if [ -e /proc/self/fd/" + std::to_string(kDescriptor) + " ]; then echo open; fi"},
      ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kPipe});
  if (!child.ok()) return kSetUpFailed;
  std::string output;
  char buffer[64];
  for (ssize_t n; (n = ::read(child.value.output().get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  SysResult<int> status = child.value.wait();
  if (!status.ok() || !WIFEXITED(status.value) || WEXITSTATUS(status.value) != 0) return kSetUpFailed;
  return output.empty() ? kNotInherited : kInherited;
}

// The child gets its three streams and nothing else, even a descriptor that a
// loop bounded by the soft limit would miss, where ranges cannot be closed.
TEST(ChildProcess, NoDescriptorAboveTheSoftLimitReachesTheChildWithoutCloseRange) {
  struct rlimit limit = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 2000) GTEST_SKIP() << "the hard limit leaves no room";
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) ::_exit(descriptor_above_soft_limit_reaches_child());
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  if (WEXITSTATUS(status) == kCannotRefuseCloseRange) GTEST_SKIP() << "no seccomp filter can refuse close_range here";
  EXPECT_EQ(WEXITSTATUS(status), kNotInherited) << "1: the child had the descriptor; 3: the set-up failed";
}

}  // namespace
}  // namespace kavri
