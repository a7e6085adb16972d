// The "approve" action through the built helper on Linux, where the dialog is
// GTK's: the answers without a display that can show it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "helper_process.h"
#include "platform/socket_probe.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

#if !defined(__APPLE__)

constexpr char kRequest[] = R"({"action":"approve","title":"Allow?","message":"Kavri asks"})";

class ApproveAction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD) == nullptr && dlopen("libgtk-3.so.0", RTLD_LAZY) == nullptr) {
      GTEST_SKIP() << "GTK 3 is not installed (scripts/install-deps.sh test installs libgtk-3-0)";
    }
  }
  ApproveAction() {
    std::string pattern = (fs::temp_directory_path() / "kavri-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    options_.environment["HOME"] = home_.string();
    options_.environment["XDG_DATA_HOME"] = std::nullopt;
    // GTK's own fallback, a Wayland socket "wayland-0" in XDG_RUNTIME_DIR, is nowhere.
    options_.environment["XDG_RUNTIME_DIR"] = home_.string();
  }
  ~ApproveAction() override { fs::remove_all(home_); }

  fs::path home_;
  testing::ProcessOptions options_;
};

TEST_F(ApproveAction, WithoutAGraphicalSessionNothingStartsAndNothingIsStored) {
  const std::optional<std::string> unset;
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {unset, unset}, {"", ""}, {"", unset}, {unset, ""}};
  for (const auto& [display, wayland_display] : cases) {
    options_.environment["DISPLAY"] = display;
    options_.environment["WAYLAND_DISPLAY"] = wayland_display;
    testing::ProcessResult result = testing::run_helper(kRequest, options_);
    EXPECT_EQ(result.out,
              R"({"ok":false,"error":"Unable to open the approval dialog: no graphical session (DISPLAY and )"
              R"(WAYLAND_DISPLAY are unset); GTK: Cannot open display"})"
              "\n");
    EXPECT_EQ(result.exit_status, 0);
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "the action created something under HOME";
}

// ":N" for the first N from 4700 on (past `taken`) that no X server serves, here or by TCP.
std::string free_x_display(const std::string& taken = "") {
  for (int n = taken.empty() ? 4700 : std::stoi(taken.substr(1)) + 1;; ++n) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fs::exists(socket) && probe_unix_socket(socket) != 0 &&
        probe_unix_socket(std::string(1, '\0') + socket) != 0 &&
        probe_tcp_socket("localhost", static_cast<std::uint16_t>(6000 + n)) != 0) {
      std::string name = ":";  // appended: GCC 12's -O3 takes ":" + string for an overlapping copy
      name += std::to_string(n);
      return name;
    }
  }
}

// A socket that takes connections and never answers them: the kernel
// completes each connection in the backlog, and nothing is ever read or written.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 16) == 0;
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A display that the environment names but nobody serves, or one that takes
// the connection and never answers: an error that names what GTK said or how
// long it waited, never a refusal, and no endless wait.
TEST_F(ApproveAction, ADisplayThatNobodyServesOrThatNeverAnswersIsAnError) {
  // A socket file that nothing listens on any more, as a compositor that ended leaves it.
  const std::string stale = (home_ / "stale").string();
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const std::string x_display = free_x_display();
  const std::string silent_x = free_x_display(x_display);
  SilentListener x_listener(std::string(1, '\0') + "/tmp/.X11-unix/X" + silent_x.substr(1));
  SilentListener wayland_listener((home_ / "silent").string());
  ASSERT_TRUE(x_listener.listening() && wayland_listener.listening());

  const std::optional<std::string> unset;
  const std::string cannot = "GTK: Cannot open display (";
  const std::string silent = "the display did not answer within 5 seconds (";
  struct Case {
    std::optional<std::string> display, wayland_display;
    std::string why;
  };
  const Case cases[] = {
      {x_display, unset, cannot + "WAYLAND_DISPLAY unset, DISPLAY=" + x_display + ")"},
      {unset, "kavri-none", cannot + "WAYLAND_DISPLAY=kavri-none, DISPLAY unset)"},
      {unset, stale, cannot + "WAYLAND_DISPLAY=" + stale + ", DISPLAY unset)"},
      {x_display, "kavri-none", cannot + "WAYLAND_DISPLAY=kavri-none, DISPLAY=" + x_display + ")"},
      {silent_x, unset, silent + "WAYLAND_DISPLAY unset, DISPLAY=" + silent_x + ")."},
      {unset, "silent", silent + "WAYLAND_DISPLAY=silent, DISPLAY unset)."},
  };
  options_.wrapper = testing::deadline_wrapper(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.wayland_display.value_or("(unset)"));
    options_.environment["DISPLAY"] = c.display;
    options_.environment["WAYLAND_DISPLAY"] = c.wayland_display;
    testing::ProcessResult result = testing::run_helper(kRequest, options_);
    EXPECT_EQ(result.out, "{\"ok\":false,\"error\":\"Unable to open the approval dialog: " + c.why + "\"}\n");
    EXPECT_EQ(result.exit_status, 0);
  }
}

#endif

}  // namespace
}  // namespace kavri
