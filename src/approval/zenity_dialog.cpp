#include "approval/zenity_dialog.h"

#include "approval/graphical_session.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/system_error.h"

namespace kavri {

std::vector<std::string> zenity_arguments(std::string_view title, std::string_view message) {
  return {
      "--question",         "--title=" + std::string(title), "--text=" + std::string(message),
      "--no-markup",  // markup in the texts is shown as typed
      "--ok-label=Approve", "--cancel-label=Deny",
      "--default-cancel",  // Return alone denies
  };
}

Outcome<bool> ZenityDialog::ask(Env& env, const std::string& title, const std::string& message) {
  if (Status session = reach_graphical_session(env); !session.ok()) return std::move(session).failure();
  // An argument ends at its first NUL, so such a text would be shown cut short.
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) {
    return fail("Unable to open the approval dialog: the title or message holds a NUL character.");
  }
  SysResult<ChildProcess> tool = ChildProcess::start(
      tool_path_, zenity_arguments(title, message),
      ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull, .error = ChildStream::kNull});
  if (!tool.ok()) return fail("Unable to open the approval dialog: " + system_error_text(tool.error));
  SysResult<int> status = tool.value.wait();
  if (!status.ok()) return fail("Unable to wait for the approval dialog: " + system_error_text(status.error));
  return status.value == 0;
}

}  // namespace kavri
