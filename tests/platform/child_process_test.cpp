// The child-process wrapper: what a started program inherits of the helper's
// signal state.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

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

}  // namespace
}  // namespace kavri
