// The "approve" action through the built helper on Linux, where the dialog is
// zenity's: the answers that come without anyone at a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "approval/zenity_dialog.h"
#include "helper_process.h"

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

// Under a parent that ignores SIGCHLD the system would reap zenity before the
// helper waits for it. A display that no server serves makes zenity end at
// once with a failure, which denies.
TEST_F(ApproveAction, AParentThatIgnoresSigchldStillGetsTheAnswer) {
  options_.environment["DISPLAY"] = ":2147483646";
  options_.environment["WAYLAND_DISPLAY"] = std::nullopt;
  options_.sigchld_ignored = true;
  testing::ProcessResult result = testing::run_helper(kRequest, options_);
  if (access(kZenityPath, X_OK) == 0) {
    EXPECT_EQ(result.out, "{\"ok\":true,\"result\":{\"approved\":false}}\n");
  } else {
    EXPECT_EQ(
        result.out,
        "{\"ok\":false,\"error\":\"Unable to open the approval dialog: No such file or directory (os error 2)\"}\n");
  }
  EXPECT_EQ(result.exit_status, 0);
}

#endif

}  // namespace
}  // namespace kavri
