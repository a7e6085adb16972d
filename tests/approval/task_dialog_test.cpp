// The Windows dialog's refusals that come before any window.
#include <gtest/gtest.h>

#include <string>

#include "approval/task_dialog.h"
#include "platform/env.h"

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

}  // namespace
}  // namespace kavri
