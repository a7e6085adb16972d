// The "approve" action through the built helper, with its GTK dialog on a
// virtual X display (Xvfb), answered as a person would: xdotool clicks the
// button or presses the keys on the dialog's window, sooner or later after the
// window appeared.
#include <dlfcn.h>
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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper_process.h"

extern char** environ;

namespace kavri {
namespace {

#if !defined(__APPLE__)

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPython[] = "/usr/bin/python3";
// The dialog's window class: GTK takes it from the program's name.
constexpr char kWindowClass[] = "kavri-secure-helper";
constexpr char kRequest[] = R"({"action":"approve","title":"Kavri","message":"Allow?"})";
constexpr char kApproved[] = "{\"ok\":true,\"result\":{\"approved\":true}}\n";
constexpr char kDenied[] = "{\"ok\":true,\"result\":{\"approved\":false}}\n";

// How soon an early answer comes, and how late a late one: Approve turns
// sensitive a second after the window is mapped.
constexpr milliseconds kEarly(300);
constexpr milliseconds kLate(1200);

bool gtk_installed() { return dlopen("libgtk-3.so.0", RTLD_LAZY) != nullptr; }

// The sanitizer build's helper ends with an error for what fontconfig keeps to
// the end of the process (the suite's tests/support/lsan.supp); other builds'
// helpers ignore this.
constexpr char kLeakOptions[] = "suppressions=" KAVRI_TEST_SOURCE_DIR "/../support/lsan.supp";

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

class DialogOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kXvfb, kXdotool}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    if (!gtk_installed()) GTEST_SKIP() << "GTK 3 is not installed (scripts/install-deps.sh test installs libgtk-3-0)";
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    std::string pattern = "/tmp/kavri-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    options_.environment = {{"DISPLAY", display_.name()},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"XDG_RUNTIME_DIR", home_},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                            {"HOME", home_},
                            {"XDG_DATA_HOME", std::nullopt},
                            {"LSAN_OPTIONS", kLeakOptions}};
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

  // The dialog's window as soon as it is on the screen (asked again and again,
  // not with xdotool's --sync, which looks only every half second); empty when
  // none appears within a minute, or the helper has answered without one.
  std::string dialog_window(const std::future<testing::ProcessResult>& helper) {
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      std::istringstream found(xdotool({"search", "--onlyvisible", "--class", kWindowClass}).out);
      std::string window;
      if (std::getline(found, window) && !window.empty()) return window;
      if (helper.wait_for(milliseconds(0)) == std::future_status::ready) break;
    }
    return "";
  }
  bool dialog_shown() { return !xdotool({"search", "--onlyvisible", "--class", kWindowClass}).out.empty(); }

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

  void press(const std::string& window, const std::vector<std::string>& keys) {
    std::vector<std::string> arguments = {"windowfocus", "--sync", window, "key"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    xdotool(arguments);
  }

  // Asks the helper, and `delay` after the dialog is on the screen gives it
  // `answer`, then, if the helper still waits after `then_escape`, Escape. The
  // helper's response line. `answered_in` gets the time from the window's
  // appearance to the end of the answer.
  std::string ask(const std::function<void(const std::string&)>& answer, milliseconds delay,
                  std::optional<milliseconds> then_escape = std::nullopt, milliseconds* answered_in = nullptr,
                  const std::string& request = kRequest) {
    auto pending = std::async(std::launch::async, [&] { return testing::run_helper(request, options_); });
    std::string window = dialog_window(pending);
    EXPECT_FALSE(window.empty()) << "no dialog window appeared";
    if (!window.empty()) {
      const auto shown = Clock::now();
      std::this_thread::sleep_for(delay);
      answer(window);
      if (answered_in != nullptr) *answered_in = std::chrono::duration_cast<milliseconds>(Clock::now() - shown);
      if (then_escape && pending.wait_for(*then_escape) != std::future_status::ready) press(window, {"Escape"});
    }
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) display_.stop();
    testing::ProcessResult result = pending.get();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

  VirtualDisplay display_;
  std::string home_;
  testing::ProcessOptions options_;
};

// A second after the window is on the screen, Approve answers a click, and
// Tab (from Deny) then Space or Return; nothing else approves, and Deny's
// keys, Escape and closing the window deny. Letters, with Alt or without,
// press nothing (Escape ends the dialog after them).
TEST_F(DialogOnDisplay, AfterTheFirstSecondOnlyApproveApproves) {
  const std::string close_window = std::string(KAVRI_TEST_SOURCE_DIR) + "/close_window.py";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> answer;
    bool then_escape;
    const char* result;
  };
  auto keys = [this](std::vector<std::string> list) {
    return [this, list](const std::string& window) { press(window, list); };
  };
  const Case cases[] = {
      {"a click on Approve", [this](const std::string& window) { click_approve(window); }, false, kApproved},
      {"Tab then Space", keys({"Tab", "space"}), false, kApproved},
      {"Tab then Return", keys({"Tab", "Return"}), false, kApproved},
      {"Return", keys({"Return"}), false, kDenied},
      {"Space", keys({"space"}), false, kDenied},
      {"Escape", keys({"Escape"}), false, kDenied},
      {"a", keys({"a"}), true, kDenied},
      {"Alt+a", keys({"alt+a"}), true, kDenied},
      {"Alt+d", keys({"alt+d"}), true, kDenied},
      {"the window closed",
       [&](const std::string& window) {
         testing::ProcessOptions options;
         options.environment["DISPLAY"] = display_.name();
         options.arguments = {close_window, window};
         testing::run_process(kPython, "", options);
       },
       false, kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask([&](const std::string& window) { c.answer(window); }, kLate,
                  c.then_escape ? std::optional(milliseconds(500)) : std::nullopt),
              c.result);
  }
}

// In the first second Approve takes neither a click nor the keys: a double
// click's second half or keys meant for the window that was there before land
// on nothing (Tab stays on Deny, and Space then denies), and still nothing
// after the second has passed.
TEST_F(DialogOnDisplay, InTheFirstSecondApproveTakesNoClickAndNoKey) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> answer;
  };
  const Case cases[] = {
      {"a click on Approve", [this](const std::string& window) { click_approve(window); }},
      {"Tab then Space",
       [this](const std::string& window) {
         press(window, {"Tab", "space"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    milliseconds answered_in{};
    std::string result =
        ask([&](const std::string& window) { c.answer(window); }, milliseconds(0), milliseconds(1500), &answered_in);
    if (answered_in >= kEarly) GTEST_SKIP() << "the answer took " << answered_in.count() << " ms: too late to tell";
    EXPECT_EQ(result, kDenied);
  }
}

TEST_F(DialogOnDisplay, TheTitleAndMessageAreShownAsTyped) {
  const std::string title = R"(Kavri "quoted" 'single' \back\slash\n <b>bold</b> &amp; <i>x $HOME `id` _Approve)";
  std::string window_title;
  const std::string request =
      R"({"action":"approve","title":"Kavri \"quoted\" 'single' \\back\\slash\\n <b>bold</b> &amp; <i>x $HOME `id` )"
      R"(_Approve","message":"<span>_Allow</span>?"})";
  EXPECT_EQ(ask(
                [&](const std::string& window) {
                  window_title = xdotool({"getwindowname", window}).out;
                  press(window, {"Escape"});
                },
                milliseconds(0), std::nullopt, nullptr, request),
            kDenied);
  EXPECT_EQ(window_title, title + "\n");
}

// GTK's interactive inspector, asked for on a display that is not there,
// would end the dialog with an error at the first click: the helper clears
// GTK's debugging variables, so the click approves.
TEST_F(DialogOnDisplay, GtksInspectorSettingsDoNotTurnAClickIntoAnError) {
  options_.environment["GTK_DEBUG"] = "interactive";
  options_.environment["GTK_INSPECTOR_DISPLAY"] = ":99";
  EXPECT_EQ(ask([&](const std::string& window) { click_approve(window); }, kLate), kApproved);
}

// No session bus, and nothing the dialog starts (a bus of its own, an
// accessibility bus, a launcher) stays once the helper has ended: each would
// carry the helper's environment, and with it the test's mark.
TEST_F(DialogOnDisplay, NothingOutlivesTheHelper) {
  const std::string mark = "kavri-dialog-" + std::to_string(getpid()) + "-" + home_.substr(home_.rfind('-') + 1);
  options_.environment["KAVRI_TEST_MARK"] = mark;
  EXPECT_EQ(ask([&](const std::string& window) { press(window, {"Escape"}); }, milliseconds(0)), kDenied);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (environment.find("KAVRI_TEST_MARK=" + mark) != std::string::npos) {
      std::ifstream command(entry.path() / "cmdline");
      std::string line;
      std::getline(command, line, '\0');
      left.push_back(entry.path().filename().string() + " " + line);
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// An application that no longer wants the answer ends the helper: its dialog
// goes with it, within a second, whether the helper is asked to end (and then
// ends by that signal, with no line) or is killed outright.
TEST_F(DialogOnDisplay, AWithdrawnApprovalTakesItsDialogAlong) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    // The helper takes the shell's process, whose number the shell writes down first.
    const std::string pid_file = home_ + "/helper.pid";
    testing::ProcessOptions options = options_;
    options.wrapper = {"sh", "-c", "echo $$ > " + pid_file + "; exec \"$@\"", "sh"};
    auto pending = std::async(std::launch::async, [&] { return testing::run_helper(kRequest, options); });
    ASSERT_FALSE(dialog_window(pending).empty()) << "no dialog window appeared";
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    ASSERT_EQ(kill(helper, signal), 0);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    bool shown = true;
    while (shown && Clock::now() < deadline) shown = dialog_shown();
    EXPECT_FALSE(shown) << "the dialog outlived its helper by a second";
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) display_.stop();
    testing::ProcessResult result = pending.get();
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.out, "");
    // Whatever is left after a failure goes with the display.
    if (shown) return;
  }
}

// relay_socket.py, run as the user numbered `user` (empty: as the test itself): listens at
// `listen` and relays every connection to the test's display. Stopped when
// the object goes.
class Relay {
 public:
  Relay(const std::string& user, const std::string& listen, const std::string& target) {
    std::vector<std::string> words;
    if (!user.empty()) words = {kSetpriv, "--reuid=" + user, "--regid=" + user, "--clear-groups"};
    words.insert(words.end(), {kPython, std::string(KAVRI_TEST_SOURCE_DIR) + "/relay_socket.py", listen, target});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char line[8] = {};
    pollfd ready = {fds[0], POLLIN, 0};
    ready_ = pid_ > 0 && poll(&ready, 1, 30000) > 0 && read(fds[0], line, 6) == 6 && std::string(line) == "ready\n";
    close(fds[0]);
  }
  ~Relay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// ":N" for a display number at and past `from` that nothing holds, in the
// abstract namespace, as a socket file or on TCP.
std::string unheld_display(int from) {
  for (int n = from;; ++n) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::ifstream table("/proc/net/unix");
    std::string all((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    char port[8];
    std::snprintf(port, sizeof port, ":%04X ", 6000 + n);
    std::ifstream tcp("/proc/net/tcp");
    std::string tcp_all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    if (all.find(socket + "\n") == std::string::npos && tcp_all.find(port) == std::string::npos) {
      return ":" + std::to_string(n);
    }
  }
}

// A display name that another user holds (an X server that does not take its
// name in the abstract namespace leaves it to whoever binds it first), here
// relayed to an X server that answers: the helper refuses it by the relay's
// user, and nothing is shown. A relay of the user's own, over TCP as ssh's
// X11 forwarding listens, is the user's display.
TEST_F(DialogOnDisplay, OnlyADisplayOfTheUsersOwnShowsTheQuestion) {
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0 || access(kPython, X_OK) != 0) {
    GTEST_SKIP() << "running the other side as nobody takes root, setpriv and " << kPython;
  }
  const std::string target = "@/tmp/.X11-unix/X" + display_.name().substr(1);
  const std::string abstract = unheld_display(4800);
  const std::string tcp = unheld_display(std::stoi(abstract.substr(1)) + 1);
  const std::string tcp_own = unheld_display(std::stoi(tcp.substr(1)) + 1);
  // Should the question be shown after all, nobody answers it.
  testing::ProcessOptions refused_options = options_;
  refused_options.wrapper = testing::deadline_wrapper(20);
  const std::string nobody_uid = std::to_string(65534);
  const std::string refused = "{\"ok\":false,\"error\":\"Unable to open the approval dialog: the display ";
  const std::string by_nobody = " is served by another user (uid " + nobody_uid +
                                "); the question is shown only on a display of this user's own or root's.\"}\n";
  {
    Relay relay(nobody_uid, "@/tmp/.X11-unix/X" + abstract.substr(1), target);
    ASSERT_TRUE(relay.ready());
    refused_options.environment["DISPLAY"] = abstract;
    testing::ProcessResult result = testing::run_helper(kRequest, refused_options);
    EXPECT_EQ(result.out, refused + abstract + by_nobody);
    EXPECT_FALSE(dialog_shown());
  }
  {
    Relay relay(nobody_uid, "tcp:" + std::to_string(6000 + std::stoi(tcp.substr(1))), target);
    ASSERT_TRUE(relay.ready());
    refused_options.environment["DISPLAY"] = "localhost" + tcp;
    testing::ProcessResult result = testing::run_helper(kRequest, refused_options);
    EXPECT_EQ(result.out, refused + "localhost" + tcp + by_nobody);
    EXPECT_FALSE(dialog_shown());
  }
  {
    Relay relay("", "tcp:" + std::to_string(6000 + std::stoi(tcp_own.substr(1))), target);
    ASSERT_TRUE(relay.ready());
    options_.environment["DISPLAY"] = "localhost" + tcp_own;
    EXPECT_EQ(ask([&](const std::string& window) { press(window, {"Escape"}); }, milliseconds(0)), kDenied);
  }
}

// An X server that wants a credential the helper's environment does not hold:
// GTK cannot open the display, and the answer is an error that says so, not
// a refusal.
TEST(DialogRefusedByTheDisplay, IsAnErrorAndNoRefusal) {
  if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << kXvfb << " is not installed (scripts/install-deps.sh installs it)";
  if (!gtk_installed()) GTEST_SKIP() << "GTK 3 is not installed (scripts/install-deps.sh test installs libgtk-3-0)";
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
                           {"XDG_RUNTIME_DIR", directory.string()},
                           {"XAUTHORITY", (directory / "none").string()},
                           {"HOME", directory.string()}};
    options.wrapper = testing::deadline_wrapper(60);
    testing::ProcessResult result = testing::run_helper(kRequest, options);
    EXPECT_EQ(result.out, R"({"ok":false,"error":"Unable to open the approval dialog: GTK: Cannot open display )"
                          R"((WAYLAND_DISPLAY unset, DISPLAY=)" +
                              display.name() + ")\"}\n");
    EXPECT_EQ(result.exit_status, 0);
  }
  std::filesystem::remove_all(directory);
}

#endif

}  // namespace
}  // namespace kavri
