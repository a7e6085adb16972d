// The Windows dialog's refusals that come before any window.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "approval/task_dialog.h"
#include "platform/env.h"
#include "platform/window_station.h"

namespace kavri {
namespace {

TEST(TaskDialog, RefusesATitleOrMessageWithANul) {
  const std::string with_nul("Allow\0 everything", 17);
  const std::pair<std::string, std::string> cases[] = {{with_nul, "Allow?"}, {"Kavri", with_nul}};
  for (const auto& [title, message] : cases) {
    TaskDialog dialog;
    Outcome<bool> answer = dialog.ask(default_env(), title, message);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Unable to open the approval dialog: the title or message holds a NUL character.");
  }
}

// The process's window station while a test runs: the visible one it starts
// in (Wine's, as a logged-on user's on Windows), or a new one, which is not
// visible, as a service's or an OpenSSH session's is not.
class WindowStation : public ::testing::Test {
 protected:
  void TearDown() override {
    if (hidden_ != nullptr) {
      SetProcessWindowStation(visible_);
      CloseWindowStation(hidden_);
    }
  }
  void enter_a_hidden_one() {
    std::wstring name = L"kavri-hidden-" + std::to_wstring(GetCurrentProcessId());
    hidden_ = CreateWindowStationW(name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(hidden_, nullptr) << GetLastError();
    ASSERT_TRUE(SetProcessWindowStation(hidden_)) << GetLastError();
  }

 private:
  HWINSTA visible_ = GetProcessWindowStation();
  HWINSTA hidden_ = nullptr;
};

TEST_F(WindowStation, TheOneAProcessStartsInIsVisible) {
  SysResult<bool> visible = window_station_visible();
  ASSERT_TRUE(visible.ok()) << visible.error.code;
  EXPECT_TRUE(visible.value);
}

TEST_F(WindowStation, OneThatIsNotVisibleGetsNoDialog) {
  enter_a_hidden_one();
  TaskDialog dialog;
  Outcome<bool> answer = dialog.ask(default_env(), "Kavri", "Allow?");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Unable to open the approval dialog: no interactive desktop (this process runs in a window "
            "station that is not visible).");
}

}  // namespace
}  // namespace kavri
