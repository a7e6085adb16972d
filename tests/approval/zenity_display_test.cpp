// The "approve" action through the built helper with the real zenity on a
// virtual X display (Xvfb), answered as a person would: xdotool clicks the
// button or presses the key on the dialog's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "approval/zenity_dialog.h"
#include "helper_process.h"

extern char** environ;

namespace kavri {
namespace {

#if !defined(__APPLE__)

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kXdotool[] = "/usr/bin/xdotool";

// An X server on the first free display, stopped when the object goes.
class VirtualDisplay {
 public:
  // `authority`: a file of the credentials the server asks of its clients;
  // empty for a server that asks none of clients on this machine. A server
  // that names its display and still refuses a client (one seen right after
  // another server of the suite ended) is stopped, and another started.
  explicit VirtualDisplay(const std::string& authority = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      start(authority);
      if (name_.empty() || !authority.empty() || accepts_clients()) return;
      stop();
      name_.clear();
      usleep(200 * 1000);
    }
  }
  ~VirtualDisplay() { stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when the server did not come up.
  const std::string& name() const { return name_; }
  // Ends the server, and with it every window on it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Whether an X client gets a connection to the display.
  bool accepts_clients() const {
    testing::ProcessOptions options;
    options.environment["DISPLAY"] = name_;
    options.wrapper = {"timeout", "10"};
    options.arguments = {"getdisplaygeometry"};
    return testing::run_process(kXdotool, "", options).exit_status == 0;
  }

  void start(const std::string& authority) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display's number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1] == 3 ? fcntl(fds[1], F_DUPFD_CLOEXEC, 10) : fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {kXvfb, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    if (!authority.empty()) words.insert(words.end(), {"-auth", authority});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kXvfb, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd ready = {fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&ready, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (c == '\n' && !number.empty()) name_ = ":" + number;
  }

  pid_t pid_ = -1;
  std::string name_;
};

class ZenityOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kXvfb, kXdotool, kZenityPath}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    std::string pattern = "/tmp/kavri-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    options_.environment = {{"DISPLAY", display_.name()},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"HOME", home_},
                            {"XDG_DATA_HOME", std::nullopt}};
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // xdotool on the test's display, given at most a minute.
  testing::ProcessResult xdotool(std::vector<std::string> arguments) {
    testing::ProcessOptions options;
    options.environment["DISPLAY"] = display_.name();
    options.wrapper = {"timeout", "60"};
    options.arguments = std::move(arguments);
    return testing::run_process(kXdotool, "", options);
  }

  // The dialog's window, once it is shown; empty when none appears in time.
  std::string dialog_window() {
    std::istringstream found(xdotool({"search", "--sync", "--onlyvisible", "--class", "zenity"}).out);
    std::string window;
    std::getline(found, window);
    return window;
  }

  void click_approve(const std::string& window) {
    // "Approve" is the right-hand one of the two buttons along the bottom edge.
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}).out);
    int width = 0, height = 0;
    for (std::string line; std::getline(geometry, line);) {
      if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    xdotool({"mousemove", "--sync", "--window", window, std::to_string(width - 40), std::to_string(height - 24),
             "click", "1"});
  }

  void press(const std::string& window, const std::string& key) {
    xdotool({"windowfocus", "--sync", window, "key", key});
  }

  // Sends the approve request to the helper, and once the dialog shows, gives
  // it `answer` (again every few seconds, should a busy machine have let the
  // first one reach a window not yet ready for it). The helper's response line.
  std::string ask(const std::string& title, const std::function<void(const std::string&)>& answer) {
    std::string request = R"({"action":"approve","title":")" + json_text(title) + R"(","message":"Allow?"})";
    auto pending = std::async(std::launch::async, [&] { return testing::run_helper(request, options_); });
    std::string window = dialog_window();
    EXPECT_FALSE(window.empty()) << "no dialog window appeared";
    for (int attempt = 0; !window.empty() && attempt < 6; ++attempt) {
      if (!window_title_checked_) {
        window_title_ = xdotool({"getwindowname", window}).out;
        window_title_checked_ = true;
      }
      answer(window);
      if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready) break;
    }
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) display_.stop();
    testing::ProcessResult result = pending.get();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

  // The text as the inside of a JSON string.
  static std::string json_text(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  VirtualDisplay display_;
  std::string home_;
  testing::ProcessOptions options_;
  std::string window_title_;
  bool window_title_checked_ = false;
};

constexpr char kApproved[] = "{\"ok\":true,\"result\":{\"approved\":true}}\n";
constexpr char kDenied[] = "{\"ok\":true,\"result\":{\"approved\":false}}\n";

TEST_F(ZenityOnDisplay, AClickOnApproveApproves) {
  EXPECT_EQ(ask("Kavri", [&](const std::string& window) { click_approve(window); }), kApproved);
}

TEST_F(ZenityOnDisplay, EscapeDenies) {
  EXPECT_EQ(ask("Kavri", [&](const std::string& window) { press(window, "Escape"); }), kDenied);
}

TEST_F(ZenityOnDisplay, ReturnAloneDenies) {
  EXPECT_EQ(ask("Kavri", [&](const std::string& window) { press(window, "Return"); }), kDenied);
}

TEST_F(ZenityOnDisplay, TheTitleIsTheWindowsTitleAsTyped) {
  const std::string title = R"(Kavri "quoted" 'single' \back\slash\n <b>bold</b> &amp; <i>x $HOME `id` --text=x)";
  EXPECT_EQ(ask(title, [&](const std::string& window) { press(window, "Escape"); }), kDenied);
  EXPECT_EQ(window_title_, title + "\n");
}

// A parent that ignores SIGCHLD: the helper still waits for zenity and gets the click.
TEST_F(ZenityOnDisplay, AClickReachesAParentThatIgnoresSigchld) {
  options_.sigchld_ignored = true;
  EXPECT_EQ(ask("Kavri", [&](const std::string& window) { click_approve(window); }), kApproved);
}

// An application that no longer wants the answer ends the helper: its dialog
// goes with it, within a second, whether the helper is asked to end (and then
// ends by that signal, with no line) or is killed outright.
TEST_F(ZenityOnDisplay, AWithdrawnApprovalTakesItsDialogAlong) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    // The helper takes the shell's process, whose number the shell writes down first.
    const std::string pid_file = home_ + "/helper.pid";
    testing::ProcessOptions options = options_;
    options.wrapper = {"sh", "-c", "echo $$ > " + pid_file + "; exec \"$@\"", "sh"};
    auto pending = std::async(std::launch::async, [&] {
      return testing::run_helper(R"({"action":"approve","title":"Kavri","message":"Allow?"})", options);
    });
    ASSERT_FALSE(dialog_window().empty()) << "no dialog window appeared";
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    ASSERT_EQ(kill(helper, signal), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool shown = true;
    while (shown && std::chrono::steady_clock::now() < deadline) {
      shown = !xdotool({"search", "--onlyvisible", "--class", "zenity"}).out.empty();
    }
    EXPECT_FALSE(shown) << "the dialog outlived its helper by a second";
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) display_.stop();
    testing::ProcessResult result = pending.get();
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.out, "");
    // Whatever is left after a failure goes with the display.
    if (shown) return;
  }
}

// An X server that wants a credential the helper's environment does not hold:
// the helper reaches its socket, but zenity is refused and GTK reports that it
// cannot open the display. The answer is an error, not the refusal that
// zenity's exit status reads as.
TEST(ZenityRefusedByTheDisplay, IsAnErrorAndNoRefusal) {
  for (const char* tool : {kXvfb, kZenityPath}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  std::string pattern = "/tmp/kavri-authority-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path directory = pattern;
  // One MIT-MAGIC-COOKIE-1 entry for any address and display, as the server
  // reads an authority file: each field is a 16-bit big-endian length and its bytes.
  std::string entry = "\xFF\xFF";  // any address family
  for (std::string_view field : {"", "", "MIT-MAGIC-COOKIE-1", "0123456789abcdef"}) {
    entry += static_cast<char>(field.size() >> 8);
    entry += static_cast<char>(field.size() & 0xFF);
    entry += field;
  }
  std::ofstream(directory / "server", std::ios::binary) << entry;
  {
    VirtualDisplay display((directory / "server").string());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    testing::ProcessOptions options;
    options.environment = {{"DISPLAY", display.name()},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"XAUTHORITY", (directory / "none").string()},
                           {"HOME", directory.string()}};
    options.wrapper = testing::deadline_wrapper(60);
    testing::ProcessResult result =
        testing::run_helper(R"({"action":"approve","title":"Kavri","message":"Allow?"})", options);
    // GTK 3 says "cannot open display: :N", GTK 4 "Failed to open display".
    const std::string start = R"({"ok":false,"error":"Unable to open the approval dialog: zenity: )";
    EXPECT_EQ(result.out.substr(0, start.size()), start) << result.out;
    EXPECT_NE(result.out.find("open display"), std::string::npos) << result.out;
    EXPECT_EQ(result.exit_status, 0);
  }
  std::filesystem::remove_all(directory);
}

#endif

}  // namespace
}  // namespace kavri
