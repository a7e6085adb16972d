// The child-process wrapper: what a started program inherits of the helper's
// signal state, and how it ends with the helper.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A program that notes in a file that SIGTERM ended it; it runs a minute otherwise.
class NotingProgram {
 public:
  NotingProgram() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-child-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  ~NotingProgram() { std::filesystem::remove_all(directory_); }
  NotingProgram(const NotingProgram&) = delete;
  NotingProgram& operator=(const NotingProgram&) = delete;

  // Starts the program; the process that calls this is its parent.
  void start() {
    std::string note = (directory_ / "ended").string();
    std::string started = (directory_ / "started").string();
    SysResult<ChildProcess> child = ChildProcess::start(
        "/bin/sh",
        {"-c", "trap 'kill $!; echo SIGTERM > " + note + "; exit 0' TERM; sleep 60 & touch " + started + "; wait"},
        ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull});
    if (!child.ok()) _exit(3);
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held_ = std::move(child.value);
  }
  // What the program noted, waiting up to `seconds` for it.
  std::string note(int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (std::string text;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::ifstream in(directory_ / "ended");
      if (std::getline(in, text)) return text;
      if (std::chrono::steady_clock::now() >= deadline) return "";
    }
  }

 private:
  std::filesystem::path directory_;
  ChildProcess held_;
};

// The death tests fork the test process (gtest's "fast" style), so that the
// program's directory is the same on both sides.

// A termination signal to a process whose child runs ends the child first,
// reaps it, and then the process by the same signal.
TEST(ChildProcessDeathTest, ATerminationSignalEndsTheChildThenTheParentBySameSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    NotingProgram program;
    EXPECT_EXIT(
        {
          program.start();
          ::raise(signal);
          _exit(4);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_EQ(program.note(0), "SIGTERM");  // already there: the parent waited for it
  }
}

// Killed outright, the parent cannot end the child; on Linux the system does.
TEST(ChildProcessDeathTest, AParentKilledOutrightTakesTheChildAlong) {
#if !defined(__linux__)
  GTEST_SKIP() << "only Linux has a parent-death signal";
#endif
  NotingProgram program;
  EXPECT_EXIT(
      {
        program.start();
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

}  // namespace
}  // namespace kavri
