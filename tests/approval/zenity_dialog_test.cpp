// The Linux dialog against a stand-in for zenity: a shell script that records
// its arguments and standard streams, then ends as the test says.
#include "approval/zenity_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/applescript_dialog.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/system_error.h"
#include "stand_in_tools.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::file_bytes;

constexpr char kNoSession[] =
    "error: Unable to open the approval dialog: no graphical session (DISPLAY and WAYLAND_DISPLAY are unset).";
constexpr char kNul[] = "error: Unable to open the approval dialog: the title or message holds a NUL character.";

// The real environment with the display variables of the test's choosing, and
// display sockets that answer as the test says, each try recorded.
class SessionEnv : public EnvWrapper {
 public:
  SessionEnv(std::optional<std::string> display, std::optional<std::string> wayland_display)
      : EnvWrapper(default_env()) {
    variables = {{"DISPLAY", std::move(display)},
                 {"WAYLAND_DISPLAY", std::move(wayland_display)},
                 {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  }
  std::optional<std::string> get_variable(const char* name) override {
    auto found = variables.find(name);
    return found != variables.end() ? found->second : EnvWrapper::get_variable(name);
  }
  SysStatus probe_local_socket(const std::string& path) override {
    // Appended: GCC 12's -O3 takes "unix " + string for an overlapping copy.
    std::string text = "unix ";
    if (path.starts_with('\0')) {
      text += '@';
      text += path.substr(1);
    } else {
      text += path;
    }
    return answer(text);
  }
  SysStatus probe_network_socket(const std::string& host, std::uint16_t port) override {
    return answer("tcp " + host + " " + std::to_string(port));
  }

  std::map<std::string, std::optional<std::string>> variables;
  std::map<std::string, int> answers;  // by try, as recorded: the errno it fails with
  int otherwise = 0;                   // what every other try answers
  std::vector<std::string> tries;      // "unix PATH" ("@" for the abstract namespace) or "tcp HOST PORT"

 private:
  SysStatus answer(std::string attempt) {
    auto found = answers.find(attempt);
    tries.push_back(std::move(attempt));
    return {error_from_errno(found != answers.end() ? found->second : otherwise)};
  }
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

TEST_F(ZenityDialogTest, TheTextsAreArgumentsAsTheyAreAndOnlyTheErrorsComeBack) {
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
    EXPECT_EQ(streams().substr(0, 25), "/dev/null\n/dev/null\npipe:") << streams();
  }
}

TEST_F(ZenityDialogTest, OnlyExitStatusZeroApproves) {
  const std::pair<const char*, bool> cases[] = {
      {"exit 0", true},
      {"echo 'chatter'; echo 'more' >&2; exit 0", true},
      {"exit 1", false},    // "Deny", Escape, the window closed
      {"exit 5", false},    // zenity's time-out
      {"exit 255", false},  // zenity's own error
      {"kill -KILL $$", false},
      {"kill -TERM $$", false},
      {"echo 'Gtk-Message: GtkDialog mapped without a transient parent' >&2; exit 1", false},
      // More than a pipe holds, which the tool writes before it ends.
      {"head -c 300000 /dev/zero | tr '\\0' x >&2; exit 1", false},
  };
  for (const auto& [then, approved] : cases) {
    SCOPED_TRACE(then);
    EXPECT_EQ(describe(show(recording_tool(then), "T", "M")), approved ? "approved: true" : "approved: false");
  }
}

// A display that accepts the connection and then refuses the tool (an X server
// that wants credentials the tool lacks) ends zenity with the status of "Deny"
// after GTK's report on standard error: that report makes it an error, never a
// refusal, and never an approval.
TEST_F(ZenityDialogTest, GtksReportOfADisplayItCannotOpenIsAnError) {
  const std::string cannot = "error: Unable to open the approval dialog: zenity: ";
  const std::pair<const char*, std::string> cases[] = {
      // GTK 3
      {"printf 'Invalid MIT-MAGIC-COOKIE-1 key\\n(zenity:7): Gtk-WARNING **: 10:00:00.000: cannot open display: "
       ":5\\n' >&2; exit 1",
       cannot + "cannot open display: :5"},
      // GTK 4
      {"printf '(zenity:7): Gtk-WARNING **: 10:00:00.000: Failed to open display\\n' >&2; exit 1",
       cannot + "Failed to open display"},
      {"printf 'cannot open display: \\377\\n' >&2; exit 1", cannot + "cannot open display: \xEF\xBF\xBD"},
      {"printf 'cannot open display: :5' >&2; exit 0", cannot + "cannot open display: :5"},
  };
  for (const auto& [then, result] : cases) {
    SCOPED_TRACE(then);
    EXPECT_EQ(describe(show(recording_tool(then), "T", "M")), result);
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

// Each display the environment names is tried as its client library finds it,
// Wayland first as GTK does, and the tool starts only once one accepts: a
// display that cannot be had is an error, never a refusal.
TEST_F(ZenityDialogTest, TheToolStartsOnlyOnceADisplayAcceptsAConnection) {
  const std::optional<std::string> unset;
  const std::string refused = system_error_text(ECONNREFUSED);
  const std::string cannot = "error: Unable to open the approval dialog: ";
  const std::string x0 = "cannot connect to the X display that DISPLAY names (:0): ";
  const std::string on_wayland = "cannot connect to the Wayland display that WAYLAND_DISPLAY names (wayland-1): ";
  struct Case {
    std::optional<std::string> display, wayland_display, runtime_directory;
    std::map<std::string, int> answers;
    int otherwise;
    std::vector<std::string> tries;
    std::string result;
  };
  const Case cases[] = {
      // X on this machine: the abstract socket, the socket file, TCP.
      {":0", unset, unset, {}, 0, {"unix @/tmp/.X11-unix/X0"}, "approved: true"},
      {":0",
       unset,
       unset,
       {{"unix @/tmp/.X11-unix/X0", ENOENT}},
       0,
       {"unix @/tmp/.X11-unix/X0", "unix /tmp/.X11-unix/X0"},
       "approved: true"},
      {":0.1",
       unset,
       unset,
       {{"tcp localhost 6000", 0}},
       ECONNREFUSED,
       {"unix @/tmp/.X11-unix/X0", "unix /tmp/.X11-unix/X0", "tcp localhost 6000"},
       "approved: true"},
      {":0",
       unset,
       unset,
       {{"unix /tmp/.X11-unix/X0", ENOENT}},
       ECONNREFUSED,
       {"unix @/tmp/.X11-unix/X0", "unix /tmp/.X11-unix/X0", "tcp localhost 6000"},
       cannot + x0 + system_error_text(ENOENT)},
      {":0",
       unset,
       unset,
       {{"unix @/tmp/.X11-unix/X0", EACCES}},
       0,
       {"unix @/tmp/.X11-unix/X0"},
       cannot + x0 + system_error_text(EACCES)},
      {"unix:3.1",
       unset,
       unset,
       {},
       ECONNREFUSED,
       {"unix @/tmp/.X11-unix/X3", "unix /tmp/.X11-unix/X3"},
       cannot + "cannot connect to the X display that DISPLAY names (unix:3.1): " + refused},
      {"unix/:2",
       unset,
       unset,
       {},
       ECONNREFUSED,
       {"unix @/tmp/.X11-unix/X2", "unix /tmp/.X11-unix/X2"},
       cannot + "cannot connect to the X display that DISPLAY names (unix/:2): " + refused},
      // X elsewhere, SSH's forwarding included: TCP alone.
      {"localhost:10.0", unset, unset, {}, 0, {"tcp localhost 6010"}, "approved: true"},
      {"tcp/remote.example:1",
       unset,
       unset,
       {},
       EHOSTUNREACH,
       {"tcp remote.example 6001"},
       cannot + "cannot connect to the X display that DISPLAY names (tcp/remote.example:1): " +
           system_error_text(EHOSTUNREACH)},
      // Wayland: a bare name lies in XDG_RUNTIME_DIR, a path is taken as it is.
      {unset, "wayland-1", "/run/user/1000", {}, 0, {"unix /run/user/1000/wayland-1"}, "approved: true"},
      {unset, "/tmp/w", unset, {}, 0, {"unix /tmp/w"}, "approved: true"},
      {unset,
       "wayland-1",
       "/run/user/1000",
       {},
       ENOENT,
       {"unix /run/user/1000/wayland-1"},
       cannot + on_wayland + system_error_text(ENOENT)},
      {unset, "wayland-1", unset, {}, 0, {}, cannot + on_wayland + "XDG_RUNTIME_DIR is not an absolute path"},
      {unset, "wayland-1", "run", {}, 0, {}, cannot + on_wayland + "XDG_RUNTIME_DIR is not an absolute path"},
      // Both: X serves when Wayland fails; when both fail, the error says why for each.
      {":0", "wayland-1", "/run/user/1000", {}, 0, {"unix /run/user/1000/wayland-1"}, "approved: true"},
      {":0",
       "wayland-1",
       "/run/user/1000",
       {{"unix /run/user/1000/wayland-1", ECONNREFUSED}},
       0,
       {"unix /run/user/1000/wayland-1", "unix @/tmp/.X11-unix/X0"},
       "approved: true"},
      {":0",
       "wayland-1",
       "/run/user/1000",
       {},
       ECONNREFUSED,
       {"unix /run/user/1000/wayland-1", "unix @/tmp/.X11-unix/X0", "unix /tmp/.X11-unix/X0", "tcp localhost 6000"},
       cannot + on_wayland + refused + "; " + x0 + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.wayland_display.value_or("(unset)"));
    fs::remove(dir_.path() / "arguments");
    SessionEnv env(c.display, c.wayland_display);
    env.variables["XDG_RUNTIME_DIR"] = c.runtime_directory;
    env.answers = c.answers;
    env.otherwise = c.otherwise;
    EXPECT_EQ(describe(show(recording_tool("exit 0"), "T", "M", env)), c.result);
    EXPECT_EQ(env.tries, c.tries);
    EXPECT_EQ(started(), c.result == "approved: true");
  }
}

TEST_F(ZenityDialogTest, ATextThatIsNoXDisplayNameStartsNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"nonsense", "nonsense"},
      {":", ":"},
      {":x", ":x"},
      {":0.", ":0."},
      {":0.x", ":0.x"},
      {":0x", ":0x"},
      {":-1", ":-1"},
      {"host:59536", "host:59536"},
      {":0 ", ":0 "},
      {"\xFF:x", "\xEF\xBF\xBD:x"},  // as well-formed UTF-8 in the text
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    SessionEnv env(name, std::nullopt);
    EXPECT_EQ(describe(show(recording_tool("exit 0"), "T", "M", env)),
              "error: Unable to open the approval dialog: DISPLAY (" + shown + ") is not an X display name");
    EXPECT_EQ(env.tries, std::vector<std::string>{});
    EXPECT_FALSE(started());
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
