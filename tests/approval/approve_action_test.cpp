// The "approve" action through the built helper on Linux, where the dialog is
// zenity's: the answers without a display that can show it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  ApproveAction() {
    std::string pattern = (fs::temp_directory_path() / "kavri-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    options_.environment["HOME"] = home_.string();
    options_.environment["XDG_DATA_HOME"] = std::nullopt;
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
              R"(WAYLAND_DISPLAY are unset)."})"
              "\n");
    EXPECT_EQ(result.exit_status, 0);
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "the action created something under HOME";
}

// ":N" for the first N from 4700 on that no X server serves, here or by TCP.
std::string free_x_display() {
  for (int n = 4700;; ++n) {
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

// A display that the environment names but nobody serves: zenity would end
// with the status of "Deny", so the helper answers with an error instead, and
// starts nothing.
TEST_F(ApproveAction, ADisplayThatNobodyServesIsAnErrorAndNoRefusal) {
  // A socket file that nothing listens on any more, as a compositor that ended leaves it.
  const std::string stale = (home_ / "stale").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  stale.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  const std::optional<std::string> unset;
  const std::string x_display = free_x_display();
  const std::string no_x =
      "cannot connect to the X display that DISPLAY names (" + x_display + "): No such file or directory (os error 2)";
  const std::string no_wayland =
      "cannot connect to the Wayland display that WAYLAND_DISPLAY names (kavri-none): No such file or directory "
      "(os error 2)";
  const std::string stale_wayland = "cannot connect to the Wayland display that WAYLAND_DISPLAY names (" + stale +
                                    "): Connection refused (os error 111)";
  struct Case {
    std::optional<std::string> display, wayland_display;
    std::string why;
  };
  const Case cases[] = {
      {x_display, unset, no_x},
      {unset, "kavri-none", no_wayland},
      {unset, stale, stale_wayland},
      {x_display, "kavri-none", no_wayland + "; " + no_x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.wayland_display.value_or("(unset)"));
    options_.environment["DISPLAY"] = c.display;
    options_.environment["WAYLAND_DISPLAY"] = c.wayland_display;
    options_.environment["XDG_RUNTIME_DIR"] = home_.string();
    testing::ProcessResult result = testing::run_helper(kRequest, options_);
    EXPECT_EQ(result.out, "{\"ok\":false,\"error\":\"Unable to open the approval dialog: " + c.why + "\"}\n");
    EXPECT_EQ(result.exit_status, 0);
  }
}

#endif

}  // namespace
}  // namespace kavri
