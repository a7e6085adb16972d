// The "approve" action through the built helper in a Wayland session with no
// X server: sway on its headless backend shows the dialog, and wtype answers
// it from the keyboard as a person would.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "wayland_session.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kApproved[] = "{\"ok\":true,\"result\":{\"approved\":true}}\n";
constexpr char kDenied[] = "{\"ok\":true,\"result\":{\"approved\":false}}\n";
// How long a dialog may take to show: GTK's first start on a loaded machine, or under valgrind.
constexpr milliseconds kShowBound(60000);
// How long an answer may take once the key that gives it is typed.
constexpr milliseconds kAnswerBound(15000);

// What approves from the keyboard once Approve may be used: Tab moves there
// from Deny, then Space or Return presses it.
const std::vector<std::string> kApprovingKeys[] = {
    {"-k", "Tab", "-k", "space"},
    {"-k", "Tab", "-k", "Return"},
};

// The text as the inside of a JSON string.
std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string approve_request(const std::string& title) {
  return R"({"action":"approve","title":")" + json_text(title) + R"(","message":"Allow?"})";
}

class DialogInWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/wtype"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    session_ = std::make_unique<testing::WaylandSession>();
    ASSERT_EQ(session_->error(), "");
  }

  // A helper on its way: its answer to come, and its process (the wrapping
  // shell writes its number down, then becomes the helper). A case that
  // stops early kills a helper still waiting for its answer.
  struct Pending {
    Pending() = default;
    Pending(Pending&&) = default;
    Pending& operator=(Pending&&) = default;
    ~Pending() {
      if (!result.valid() || result.wait_for(milliseconds(0)) == std::future_status::ready) return;
      if (pid_t helper = pid(); helper > 0) kill(helper, SIGKILL);
    }
    std::future<testing::ProcessResult> result;
    fs::path pid_file;
    pid_t pid() const {
      pid_t pid = 0;
      for (int wait = 0; wait < 500 && pid == 0; ++wait) {
        std::ifstream(pid_file) >> pid;
        if (pid == 0) std::this_thread::sleep_for(milliseconds(10));
      }
      return pid;
    }
  };

  // Starts the helper, as the session's account, on the session's display
  // (or the one `wayland_display` names), with `settings` added to its environment.
  Pending start(const std::string& title, const std::string& wayland_display = "",
                const std::map<std::string, std::optional<std::string>>& settings = {}) {
    Pending pending;
    pending.pid_file = session_->scratch() / ("helper-" + std::to_string(++helpers_) + ".pid");
    testing::ProcessOptions options;
    options.environment = session_->client_environment();
    if (!wayland_display.empty()) options.environment["WAYLAND_DISPLAY"] = wayland_display;
    for (const auto& [name, value] : settings) options.environment[name] = value;
    options.wrapper = {"sh", "-c", "echo $$ > '" + pending.pid_file.string() + "'; exec \"$@\"", "sh"};
    std::vector<std::string> as_account = session_->account().wrapper();
    options.wrapper.insert(options.wrapper.end(), as_account.begin(), as_account.end());
    std::string request = approve_request(title);
    pending.result =
        std::async(std::launch::async, [request, options] { return testing::run_helper(request, options); });
    return pending;
  }

  // The helper's answer within `bound`; a helper still waiting then is killed.
  testing::ProcessResult finish(Pending& pending, milliseconds bound = kAnswerBound) const {
    if (pending.result.wait_for(bound) != std::future_status::ready) {
      std::string shown;
      for (const testing::View& view : session_->views().value_or(std::vector<testing::View>{})) {
        shown += " \"" + view.title + "\"" + (view.focused ? " (focused)" : "");
      }
      ADD_FAILURE() << "the helper did not answer in time; the windows shown:" << shown;
      if (pid_t helper = pending.pid(); helper > 0) kill(helper, SIGKILL);
    }
    return pending.result.get();
  }

  // Whether the helper has answered within `bound`.
  static bool answered(Pending& pending, milliseconds bound) {
    return pending.result.wait_for(bound) == std::future_status::ready;
  }

  // Nothing the helper started (a bus, an accessibility service, a launcher)
  // is left running a moment after it has ended.
  void expect_nothing_left() const {
    std::vector<pid_t> left;
    for (int wait = 0; wait < 100; ++wait) {
      left = session_->processes_left();
      if (left.empty()) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::string commands;
    for (pid_t pid : left) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string command;
      std::getline(in, command, '\0');
      // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary for an
      // overlapping copy (-Wrestrict).
      commands += ' ';
      commands += std::to_string(pid);
      commands += ':';
      commands += command;
    }
    ADD_FAILURE() << "left running after the helper ended:" << commands;
  }

  std::unique_ptr<testing::WaylandSession> session_;
  int helpers_ = 0;
};

// The second half of a double click, or keys meant for the window beneath:
// nothing typed while the dialog is new approves.
TEST_F(DialogInWayland, KeysInTheFirstMomentsDoNotApprove) {
  for (const std::vector<std::string>& keys : kApprovingKeys) {
    SCOPED_TRACE(keys[1] + " " + keys[3]);
    // A machine too busy to type within 300 ms of the window's showing gets another try.
    bool in_time = false;
    for (int attempt = 0; attempt < 3 && !in_time; ++attempt) {
      Pending pending = start("Kavri");
      std::optional<testing::View> view = session_->wait_for_view(kShowBound);
      ASSERT_TRUE(view) << "no dialog window appeared";
      const auto shown = Clock::now();
      ASSERT_TRUE(session_->type(keys));
      in_time = Clock::now() - shown < milliseconds(300);
      if (!answered(pending, milliseconds(2000))) {
        ASSERT_TRUE(session_->type({"-k", "Escape"}));
      }
      testing::ProcessResult result = finish(pending);
      EXPECT_EQ(result.out, kDenied) << result.err;
      EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    EXPECT_TRUE(in_time) << "the keys never reached the dialog within 300 ms of its showing";
  }
}

// Once the dialog has been shown for a while, the keyboard approves: Tab to
// Approve, then Space or Return.
TEST_F(DialogInWayland, KeysAfterTheFirstSecondApprove) {
  for (const std::vector<std::string>& keys : kApprovingKeys) {
    SCOPED_TRACE(keys[1] + " " + keys[3]);
    Pending pending = start("Kavri");
    ASSERT_TRUE(session_->wait_for_view(kShowBound)) << "no dialog window appeared";
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_TRUE(session_->type(keys));
    testing::ProcessResult result = finish(pending);
    EXPECT_EQ(result.out, kApproved) << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
}

// Keys that do not approve, typed after the first second: those that close
// the dialog deny at once; the others leave it open (Escape then closes it).
TEST_F(DialogInWayland, OtherKeysDeny) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool closes;
  };
  const Case cases[] = {
      {"a", {"-k", "a"}, false},
      {"alt+a", {"-M", "alt", "-k", "a", "-m", "alt"}, false},
      {"Return on Deny", {"-k", "Return"}, true},
      {"Escape", {"-k", "Escape"}, true},
      {"space on Deny", {"-k", "space"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending = start("Kavri");
    ASSERT_TRUE(session_->wait_for_view(kShowBound)) << "no dialog window appeared";
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_TRUE(session_->type(c.keys));
    bool closed = answered(pending, c.closes ? kAnswerBound : milliseconds(1500));
    EXPECT_EQ(closed, c.closes);
    if (!closed) {
      ASSERT_TRUE(session_->type({"-k", "Escape"}));
    }
    testing::ProcessResult result = finish(pending);
    EXPECT_EQ(result.out, kDenied) << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
}

TEST_F(DialogInWayland, ClosingTheWindowDenies) {
  Pending pending = start("Kavri");
  std::optional<testing::View> view = session_->wait_for_view(kShowBound);
  ASSERT_TRUE(view) << "no dialog window appeared";
  std::this_thread::sleep_for(milliseconds(1200));
  ASSERT_TRUE(session_->close_view(view->pid));
  testing::ProcessResult result = finish(pending);
  EXPECT_EQ(result.out, kDenied) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

// GTK's inspector asked for on a display that does not exist: the dialog
// still answers as the person chose, never with an error.
TEST_F(DialogInWayland, AskingForGtksInspectorElsewhereChangesNoAnswer) {
  const std::map<std::string, std::optional<std::string>> settings = {{"GTK_DEBUG", "interactive"},
                                                                      {"GTK_INSPECTOR_DISPLAY", ":99"}};
  Pending pending = start("Kavri", "", settings);
  ASSERT_TRUE(session_->wait_for_view(kShowBound)) << "no dialog window appeared";
  std::this_thread::sleep_for(milliseconds(1200));
  ASSERT_TRUE(session_->type(kApprovingKeys[0]));
  testing::ProcessResult result = finish(pending);
  EXPECT_EQ(result.out, kApproved) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST_F(DialogInWayland, TheTitleIsTheWindowsTitleAsGiven) {
  const std::string title = R"(Kavri "quoted" 'single' \back\slash\n <b>bold</b> &amp; <i>x $HOME `id` --text=x)";
  Pending pending = start(title);
  std::optional<testing::View> view = session_->wait_for_view(kShowBound);
  ASSERT_TRUE(view) << "no dialog window appeared";
  EXPECT_EQ(view->title, title);
  ASSERT_TRUE(session_->type({"-k", "Escape"}));
  EXPECT_EQ(finish(pending).out, kDenied);
  expect_nothing_left();
}

// An application that no longer wants the answer ends the helper: its window
// goes with it, within a second, whether the helper is asked to end (and then
// ends by that signal, with no line) or is killed outright.
TEST_F(DialogInWayland, AWithdrawnApprovalTakesItsWindowAway) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Pending pending = start("Kavri");
    ASSERT_TRUE(session_->wait_for_view(kShowBound)) << "no dialog window appeared";
    pid_t helper = pending.pid();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(kill(helper, signal), 0);
    bool gone = session_->no_view_within(milliseconds(1000));
    EXPECT_TRUE(gone) << "the window outlived its helper by a second";
    testing::ProcessResult result = finish(pending, milliseconds(30000));
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.out, "");
    expect_nothing_left();
    // Whatever is left after a failure goes with the session.
    if (!gone) return;
  }
}

// Another account serves a socket that relays to the person's compositor:
// whoever holds it could read the question and answer it. The helper refuses
// that display, naming the other account, and shows nothing.
TEST_F(DialogInWayland, ADisplayServedByAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a relay as another user, which only the superuser can";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  ASSERT_NE(other, session_->account().uid);
  // The relay's directory: the other account's, which the session's account may enter.
  const fs::path relay = session_->scratch() / "relay";
  fs::create_directory(relay);
  ASSERT_EQ(chown(relay.c_str(), other, nobody->pw_gid), 0);
  fs::permissions(relay, fs::perms(0711));
  // The compositor's socket, reachable by the relay under a name of its own.
  const fs::path upstream = relay / "compositor";
  ASSERT_EQ(link((session_->runtime_directory() / session_->wayland_display()).c_str(), upstream.c_str()), 0)
      << strerror(errno);
  fs::permissions(upstream, fs::perms(0777));
  const fs::path socket = relay / "wayland-relay", ready = relay / "ready";
  testing::BackgroundProcess relaying(
      {"setpriv", "--reuid=" + std::to_string(other), "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
       "--", KAVRI_WAYLAND_RELAY_PATH, socket.string(), upstream.string(), ready.string()},
      {{"PATH", "/usr/bin:/bin"}}, session_->scratch() / "relay.log");
  for (int wait = 0; wait < 1000 && !fs::exists(ready) && relaying.running(); ++wait) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready)) << "the relay did not start";

  Pending pending = start("Kavri", socket.string());
  // A window that shows through the relay is the fault; it is closed so that the helper ends.
  bool shown = false;
  const auto deadline = Clock::now() + kShowBound;
  while (!shown && !answered(pending, milliseconds(20)) && Clock::now() < deadline) {
    std::optional<std::vector<testing::View>> views = session_->views();
    shown = views && !views->empty();
  }
  if (shown) {
    ADD_FAILURE() << "the dialog was shown through another account's socket";
    std::this_thread::sleep_for(milliseconds(1200));
    session_->type({"-k", "Escape"});
  }
  testing::ProcessResult result = finish(pending, milliseconds(30000));
  const std::string start = R"({"ok":false,"error":")";
  EXPECT_EQ(result.out.substr(0, start.size()), start) << result.out;
  EXPECT_NE(result.out.find(std::to_string(other)), std::string::npos) << result.out;
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
}  // namespace kavri
