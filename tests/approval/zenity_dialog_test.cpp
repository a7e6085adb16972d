// The Linux dialog against a stand-in for zenity: a shell script that records
// its arguments and standard streams, then ends as the test says.
#include "approval/zenity_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/applescript_dialog.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "stand_in_tools.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::file_bytes;

constexpr char kNoSession[] =
    "error: Unable to open the approval dialog: no graphical session (DISPLAY and WAYLAND_DISPLAY are unset).";
constexpr char kNul[] = "error: Unable to open the approval dialog: the title or message holds a NUL character.";

// The real environment with the display variables of the test's choosing.
class SessionEnv : public EnvWrapper {
 public:
  SessionEnv(std::optional<std::string> display, std::optional<std::string> wayland_display)
      : EnvWrapper(default_env()), display_(std::move(display)), wayland_display_(std::move(wayland_display)) {}
  std::optional<std::string> get_variable(const char* name) override {
    if (std::string_view(name) == "DISPLAY") return display_;
    if (std::string_view(name) == "WAYLAND_DISPLAY") return wayland_display_;
    return EnvWrapper::get_variable(name);
  }

 private:
  std::optional<std::string> display_, wayland_display_;
};

class ZenityDialogTest : public ::testing::Test {
 protected:
  // A stand-in that records its arguments (each ended by a NUL) and where its
  // three standard streams lead, then does `then`.
  std::string recording_tool(const std::string& then) {
    return dir_.tool("printf '%s\\0' \"$@\" > '" + (dir_.path() / "arguments").string() +
                         "'\n"
                         "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                         "\"$(readlink /proc/$$/fd/2)\" > '" +
                         (dir_.path() / "streams").string() + "'\n" + then,
                     "zenity");
  }
  bool started() const { return fs::exists(dir_.path() / "arguments"); }
  std::vector<std::string> arguments() const {
    std::vector<std::string> list;
    std::string all = file_bytes(dir_.path() / "arguments");
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      list.push_back(all.substr(start, end - start));
    }
    return list;
  }
  std::string streams() const { return file_bytes(dir_.path() / "streams"); }

  static Outcome<json::Document> show(const std::string& tool, const std::string& title, const std::string& message,
                                      Env& env) {
    ZenityDialog dialog(tool);
    return show_approval_dialog(env, dialog, title, message);
  }
  Outcome<json::Document> show(const std::string& tool, const std::string& title, const std::string& message) {
    return show(tool, title, message, on_x_);
  }

  testing::ToolDirectory dir_;
  SessionEnv on_x_{":0", std::nullopt};
};

TEST_F(ZenityDialogTest, TheTextsAreArgumentsAsTheyAreAndTheStreamsLeadNowhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Run \"cleanup\"", "Path C:\\temp 'single' `tick` $HOME"},
      {"<b>bold</b> &amp; <i>", "<span foreground=\"red\">x</span> & < >"},
      {"--help", "--text=other --no-markup"},
      {"Two\r\nlines", "first\nsecond\t\x01 \xC3\xA9 \xF0\x9F\x94\x91"},
  };
  std::string tool = recording_tool("exit 0");
  for (const auto& [title, message] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(describe(show(tool, title, message)), "approved: true");
    const std::vector<std::string> expected = {"--question",      "--title=" + title,   "--text=" + message,
                                               "--no-markup",     "--ok-label=Approve", "--cancel-label=Deny",
                                               "--default-cancel"};
    EXPECT_EQ(arguments(), expected);
    EXPECT_EQ(streams(), "/dev/null\n/dev/null\n/dev/null\n");
  }
}

TEST_F(ZenityDialogTest, OnlyExitStatusZeroApproves) {
  const std::pair<const char*, bool> cases[] = {
      {"exit 0", true},         {"echo 'chatter'; echo 'more' >&2; exit 0", true},
      {"exit 1", false},    // "Deny", Escape, the window closed, no display
      {"exit 5", false},    // zenity's time-out
      {"exit 255", false},  // zenity's own error
      {"kill -KILL $$", false}, {"kill -TERM $$", false},
  };
  for (const auto& [then, approved] : cases) {
    SCOPED_TRACE(then);
    EXPECT_EQ(describe(show(recording_tool(then), "T", "M")), approved ? "approved: true" : "approved: false");
  }
}

TEST_F(ZenityDialogTest, ADisplayOfEitherKindIsNeededAndWithoutOneNothingStarts) {
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> display, wayland_display;
    bool session;
  };
  const Case cases[] = {
      {unset, unset, false},   {"", "", false},           {"", unset, false},
      {unset, "", false},      {":0", unset, true},       {unset, "wayland-0", true},
      {"", "wayland-0", true}, {"remote:10.0", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.wayland_display.value_or("(unset)"));
    fs::remove(dir_.path() / "arguments");
    SessionEnv env(c.display, c.wayland_display);
    EXPECT_EQ(describe(show(recording_tool("exit 0"), "T", "M", env)), c.session ? "approved: true" : kNoSession);
    EXPECT_EQ(started(), c.session);
  }
}

TEST_F(ZenityDialogTest, ANulCharacterInEitherTextStartsNothing) {
  const std::string with_nul("before\0after", 12);
  std::string tool = recording_tool("exit 0");
  for (const auto& [title, message] : {std::pair(with_nul, std::string("M")), std::pair(std::string("T"), with_nul)}) {
    EXPECT_EQ(describe(show(tool, title, message)), kNul);
  }
  EXPECT_FALSE(started());
}

TEST_F(ZenityDialogTest, AToolThatCannotStartIsTheLaunchError) {
  for (const auto& [tool, reason] : dir_.unstartable_tools()) {
    EXPECT_EQ(describe(show(tool, "T", "M")), "error: Unable to open the approval dialog: " + reason) << tool;
  }
}

TEST_F(ZenityDialogTest, AFailedWaitIsTheWaitError) {
  // With SIGCHLD ignored the system reaps the tool itself, so waiting finds no child.
  void (*previous)(int) = signal(SIGCHLD, SIG_IGN);
  std::string result = describe(show(recording_tool("exit 0"), "T", "M"));
  signal(SIGCHLD, previous);
  EXPECT_EQ(result, "error: Unable to wait for the approval dialog: No child processes (os error 10)");
}

// The entry's first step undoes a parent's ignored SIGCHLD, so that the wait
// for either dialog's tool finds it.
TEST(SignalDispositions, AnIgnoredSigchldIsPutBackForBothDialogs) {
  testing::ToolDirectory dir;
  AppleScriptDialog applescript(dir.tool("cat > /dev/null; printf 'button returned:Approve'", "osascript"));
  ZenityDialog zenity(dir.tool("exit 0", "zenity"));
  SessionEnv env(":0", std::nullopt);
  void (*previous_sigchld)(int) = signal(SIGCHLD, SIG_IGN);
  void (*previous_sigpipe)(int) = signal(SIGPIPE, SIG_DFL);
  set_signal_dispositions();
  void (*sigpipe)(int) = signal(SIGPIPE, previous_sigpipe);
  std::string answers = describe(show_approval_dialog(env, applescript, "T", "M")) + ", " +
                        describe(show_approval_dialog(env, zenity, "T", "M"));
  signal(SIGCHLD, previous_sigchld);
  EXPECT_EQ(answers, "approved: true, approved: true");
  EXPECT_EQ(sigpipe, SIG_IGN);
}

}  // namespace
}  // namespace kavri
