// The dialog code run against small fake tools: shell scripts that stand in for
// the AppleScript runner, record the program they were given and answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approval/applescript_dialog.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/system_error.h"
#include "protocol/response.h"
#include "stand_in_tools.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::file_bytes;

constexpr char kTail[] =
    "\" buttons {\"Deny\", \"Approve\"} default button \"Deny\" cancel button \"Deny\" with icon caution";
constexpr char kApprove[] = "printf 'button returned:Approve\\n'";
constexpr char kApproved[] = "approved: true";
constexpr char kDenied[] = "approved: false";

class ApprovalDialogTest : public ::testing::Test {
 protected:
  // The helper's entry ignores SIGPIPE; the dialog code relies on that.
  void SetUp() override { previous_sigpipe_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, previous_sigpipe_); }

  std::string fake_tool(const std::string& body) { return dir_.tool(body, "osascript"); }
  // A fake that records its standard input, then does `then`.
  std::string recording_tool(const std::string& then) {
    return fake_tool("cat > '" + received_path().string() + "'\n" + then);
  }
  fs::path received_path() const { return dir_.path() / "received"; }
  std::string received() const { return file_bytes(received_path()); }

  // The macOS dialog through `tool` in place of the AppleScript runner.
  static Outcome<json::Document> show(const std::string& tool, const std::string& title, const std::string& message,
                                      Env& env = default_env()) {
    AppleScriptDialog dialog(tool);
    return show_approval_dialog(env, dialog, title, message);
  }

  testing::ToolDirectory dir_;

 private:
  void (*previous_sigpipe_)(int) = SIG_DFL;
};

TEST(EscapeAppleScriptText, DoublesBackslashesThenEscapesQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Run \"cleanup\"", "Run \\\"cleanup\\\""},
      {"Path C:\\temp", "Path C:\\\\temp"},
      // A backslash before a quote: the backslash is doubled, the quote gets one of its own.
      {"\\\"", "\\\\\\\""},
      {"ends with \\", "ends with \\\\"},
      {"line\nbreak\ttab\r\x01 \xC3\xA9", "line\nbreak\ttab\r\x01 \xC3\xA9"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_applescript_text(text), escaped) << text;
}

TEST_F(ApprovalDialogTest, ToolReceivesExactlyTheScript) {
  struct Case {
    const char* name;
    std::string title;
    std::string message;
    std::string script;
  };
  const Case cases[] = {
      {"empty texts", "", "", std::string("display dialog \"\" with title \"") + kTail},
      {"quotes and backslashes", "Run \"cleanup\"", "Path C:\\temp",
       std::string("display dialog \"Path C:\\\\temp\" with title \"Run \\\"cleanup\\\"") + kTail},
      {"line breaks stay inside the literal", "Two\r\nlines", "first\nsecond",
       std::string("display dialog \"first\nsecond\" with title \"Two\r\nlines") + kTail},
      {"non-ASCII and control characters pass through",
       "Zugriff f\xC3\xBCr \xC2\xAB"
       "Kavri\xC2\xBB",
       "\t\x01\x7F \xF0\x9F\x94\x91",
       std::string("display dialog \"\t\x01\x7F \xF0\x9F\x94\x91\" with title \"Zugriff f\xC3\xBCr \xC2\xAB"
                   "Kavri\xC2\xBB") +
           kTail},
  };
  std::string tool = recording_tool(kApprove);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_script(c.title, c.message), c.script);
    EXPECT_EQ(describe(show(tool, c.title, c.message)), kApproved);
    EXPECT_EQ(received(), c.script);
  }
  EXPECT_EQ(approval_script("", "").size(), 120u);
}

TEST_F(ApprovalDialogTest, OnlyACleanExitWithTheMarkerApproves) {
  struct Case {
    const char* name;
    const char* then;
    bool approved;
  };
  const Case cases[] = {
      {"approve clicked", kApprove, true},
      {"deny clicked: the tool reports the cancel and fails",
       "echo 'execution error: User canceled. (-128)' >&2; exit 1", false},
      {"clean exit, another button", "printf 'button returned:Deny\\n'", false},
      {"clean exit, no output", "", false},
      {"marker but a non-zero exit", "printf 'button returned:Approve\\n'; exit 1", false},
      {"marker, then killed by a signal", "printf 'button returned:Approve\\n'; kill -KILL $$", false},
      {"marker in lower case", "printf 'button returned:approve\\n'", false},
      {"marker in title case", "printf 'Button Returned:Approve\\n'", false},
      {"marker amid other text", "printf 'x, button returned:Approve, gave up:false'", true},
      {"invalid UTF-8 next to the marker", "printf '\\377\\342\\202button returned:Approve\\300\\n'", true},
      {"invalid byte inside the marker", "printf 'button returned:Appr\\377ove\\n'", false},
      {"marker in two separate writes", "printf 'button retu'; sleep 0.1; printf 'rned:Approve'", true},
      {"marker after a megabyte of output", "head -c 1048576 /dev/zero; printf 'button returned:Approve'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = recording_tool(c.then);
    EXPECT_EQ(describe(show(tool, "T", "M")), c.approved ? kApproved : kDenied);
    EXPECT_EQ(received(), approval_script("T", "M"));
  }
}

TEST_F(ApprovalDialogTest, AnswerBecomesTheResponseLine) {
  EXPECT_EQ(response_line(show(recording_tool(kApprove), "T", "M")), "{\"ok\":true,\"result\":{\"approved\":true}}\n");
  EXPECT_EQ(response_line(show(recording_tool("exit 1"), "T", "M")), "{\"ok\":true,\"result\":{\"approved\":false}}\n");
}

TEST_F(ApprovalDialogTest, NulInTitleOrMessageIsRefusedBeforeTheToolStarts) {
  // Inside the script the NUL would end the question early: the person would
  // be asked to consent to a message cut short.
  const std::string with_nul("Allow reading\0 and deleting every state", 39);
  const std::pair<std::string, std::string> cases[] = {{with_nul, "M"}, {"T", with_nul}, {std::string(1, '\0'), ""}};
  std::string tool = recording_tool(kApprove);
  for (const auto& [title, message] : cases) {
    EXPECT_EQ(describe(show(tool, title, message)),
              "error: Unable to open the approval dialog: the title or message holds a NUL character.");
  }
  EXPECT_FALSE(fs::exists(received_path()));
}

TEST_F(ApprovalDialogTest, ToolThatCannotStartIsTheLaunchError) {
  for (const auto& [tool, reason] : dir_.unstartable_tools()) {
    EXPECT_EQ(describe(show(tool, "T", "M")), "error: Unable to open the macOS approval dialog: " + reason) << tool;
  }
}

TEST_F(ApprovalDialogTest, ToolThatExitsUnreadIsABrokenPipe) {
  // A megabyte does not fit into a pipe, so the write is still going when the
  // tool's end of the pipe goes away.
  std::string tool = fake_tool("exit 0");
  EXPECT_EQ(describe(show(tool, "T", std::string(1 << 20, 'm'))),
            "error: Unable to write the macOS approval request: Broken pipe (os error 32)");
}

TEST_F(ApprovalDialogTest, ScriptLargerThanAPipeArrivesWhole) {
  std::string message;
  for (int i = 0; message.size() < (1u << 20); ++i) message += "line " + std::to_string(i) + " \"quoted\" C:\\dir\n";
  std::string tool = recording_tool(kApprove);
  EXPECT_EQ(describe(show(tool, "Large", message)), kApproved);
  std::string got = received();
  EXPECT_EQ(got.size(), approval_script("Large", message).size());
  EXPECT_TRUE(got == approval_script("Large", message));
}

TEST_F(ApprovalDialogTest, ToolStartsWithDashAloneInheritedSettingsQuietStderrAndNoOtherDescriptor) {
  fs::path probe = dir_.path() / "probe";
  // A descriptor of the helper without close-on-exec, at a number no shell takes.
  constexpr int kHelperOnly = 57;
  ASSERT_EQ(dup2(STDIN_FILENO, kHelperOnly), kHelperOnly);
  std::string tool = fake_tool(
      "cat > /dev/null\n"
      "{ echo \"$#:$1\"; echo \"$KAVRI_PROBE\"; pwd -P; readlink /proc/$$/fd/2;\n"
      "  grep SigIgn /proc/$$/status | cut -f2;\n"
      "  if [ -e /proc/$$/fd/" +
      std::to_string(kHelperOnly) + " ]; then echo inherited; else echo closed; fi; } > '" + probe.string() +
      "'\n"
      "echo 'tool chatter' >&2\n" +
      kApprove);
  fs::path previous_directory = fs::current_path();
  fs::current_path(dir_.path());
  setenv("KAVRI_PROBE", "inherited", 1);
  std::string result = describe(show(tool, "T", "M"));
  unsetenv("KAVRI_PROBE");
  fs::current_path(previous_directory);
  close(kHelperOnly);

  EXPECT_EQ(result, kApproved);
  std::istringstream lines(file_bytes(probe));
  std::string arguments, variable, directory, error_stream, ignored, helper_only;
  std::getline(lines, arguments);
  std::getline(lines, variable);
  std::getline(lines, directory);
  std::getline(lines, error_stream);
  std::getline(lines, ignored);
  std::getline(lines, helper_only);
  EXPECT_EQ(helper_only, "closed");
  EXPECT_EQ(arguments, "1:-");
  EXPECT_EQ(variable, "inherited");
  EXPECT_EQ(fs::path(directory), fs::canonical(dir_.path()));
  EXPECT_EQ(error_stream, "/dev/null");
  // The helper ignores SIGPIPE; the tool must not inherit that.
  unsigned long long ignored_mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

// Passes at most a few bytes per call and fails every other call with EINTR.
class ChoppyEnv : public EnvWrapper {
 public:
  ChoppyEnv() : EnvWrapper(default_env()) {}
  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override {
    if ((interrupt_ = !interrupt_)) return {0, error_from_errno(EINTR)};
    return EnvWrapper::read_file(file, data, std::min<std::size_t>(size, 7));
  }
  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override {
    if ((interrupt_ = !interrupt_)) return {0, error_from_errno(EINTR)};
    return EnvWrapper::write_file(file, data, std::min<std::size_t>(size, 4093));
  }

 private:
  bool interrupt_ = false;
};

TEST_F(ApprovalDialogTest, ShortAndInterruptedReadsAndWritesAreContinued) {
  std::string message(300000, 'x');
  ChoppyEnv env;
  EXPECT_EQ(describe(show(recording_tool("printf 'noise, button returned:Approve, more noise'"), "T", message, env)),
            kApproved);
  EXPECT_TRUE(received() == approval_script("T", message));
}

extern "C" void ignore_alarm(int) {}

TEST_F(ApprovalDialogTest, RealSignalsDuringWriteReadAndWaitAreRepeated) {
  // A timer interrupts the helper every millisecond while the tool dawdles
  // before reading, before answering and before exiting.
  struct sigaction action = {};
  action.sa_handler = ignore_alarm;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  std::string message(1 << 20, 'y');
  std::string tool = fake_tool("sleep 0.2\ncat > '" + received_path().string() +
                               "'\nsleep 0.2\nprintf 'button returned:Approve'\nexec >&-\nsleep 0.2");
  itimerval every_millisecond = {{0, 1000}, {0, 1000}};
  itimerval off = {};
  setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  std::string result = describe(show(tool, "T", message));
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(result, kApproved);
  EXPECT_TRUE(received() == approval_script("T", message));
}

class FailingReadEnv : public EnvWrapper {
 public:
  FailingReadEnv() : EnvWrapper(default_env()) {}
  SysResult<std::size_t> read_file(NativeFile, void*, std::size_t) override { return {0, error_from_errno(EIO)}; }
};

TEST_F(ApprovalDialogTest, FailedReadOfTheAnswerIsAnErrorText) {
  FailingReadEnv env;
  EXPECT_EQ(describe(show(recording_tool(kApprove), "T", "M", env)),
            "error: Unable to read the macOS approval dialog's answer: Input/output error (os error 5)");
}

TEST_F(ApprovalDialogTest, FailedWaitIsTheWaitError) {
  // With SIGCHLD ignored the system reaps the tool itself, so waiting finds no child.
  void (*previous)(int) = signal(SIGCHLD, SIG_IGN);
  std::string result = describe(show(recording_tool(kApprove), "T", "M"));
  signal(SIGCHLD, previous);
  EXPECT_EQ(result, "error: Unable to wait for the macOS approval dialog: No child processes (os error 10)");
}

// Records every call that would touch the store, its lock or HOME. (The dialog
// is handed no credential store at all.)
class StoreWatchingEnv : public EnvWrapper {
 public:
  StoreWatchingEnv() : EnvWrapper(default_env()) {}
  std::vector<std::string> calls;

  std::optional<std::string> get_variable(const char* name) override {
    calls.push_back(std::string("get_variable ") + name);
    return EnvWrapper::get_variable(name);
  }
  std::optional<std::string> password_home() override {
    calls.push_back("password_home");
    return EnvWrapper::password_home();
  }
  SysStatus create_private_directory(const std::string& path) override {
    calls.push_back("create_private_directory " + path);
    return EnvWrapper::create_private_directory(path);
  }
  SysResult<NativeFile> open_private_directory(const std::string& path) override {
    calls.push_back("open_private_directory " + path);
    return EnvWrapper::open_private_directory(path);
  }
  SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) override {
    calls.push_back("open_lock_file " + name);
    return EnvWrapper::open_lock_file(directory, name);
  }
  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override {
    calls.push_back("create_fresh_file " + name);
    return EnvWrapper::create_fresh_file(directory, name);
  }
  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override {
    calls.push_back("open_for_reading " + name);
    return EnvWrapper::open_for_reading(directory, name);
  }
  SysStatus lock_file(NativeFile file) override {
    calls.push_back("lock_file");
    return EnvWrapper::lock_file(file);
  }
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override {
    calls.push_back("replace_file " + from);
    return EnvWrapper::replace_file(directory, from, to);
  }
  SysStatus remove_file(NativeFile directory, const std::string& name) override {
    calls.push_back("remove_file " + name);
    return EnvWrapper::remove_file(directory, name);
  }
};

TEST_F(ApprovalDialogTest, TakesNoLockAndTouchesNoStore) {
  StoreWatchingEnv env;
  EXPECT_EQ(describe(show(recording_tool(kApprove), "T", "M", env)), kApproved);
  EXPECT_TRUE(env.calls.empty()) << ::testing::PrintToString(env.calls);
}

// The entry's first step undoes a parent's ignored SIGCHLD, so that the wait
// for the dialog's tool finds it.
TEST(SignalDispositions, AnIgnoredSigchldIsPutBackForTheDialogTool) {
  testing::ToolDirectory dir;
  AppleScriptDialog applescript(dir.tool("cat > /dev/null; printf 'button returned:Approve'", "osascript"));
  void (*previous_sigchld)(int) = signal(SIGCHLD, SIG_IGN);
  void (*previous_sigpipe)(int) = signal(SIGPIPE, SIG_DFL);
  set_signal_dispositions();
  void (*sigpipe)(int) = signal(SIGPIPE, previous_sigpipe);
  std::string answer = describe(show_approval_dialog(default_env(), applescript, "T", "M"));
  signal(SIGCHLD, previous_sigchld);
  EXPECT_EQ(answer, kApproved);
  EXPECT_EQ(sigpipe, SIG_IGN);
}

}  // namespace
}  // namespace kavri
