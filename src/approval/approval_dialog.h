// The "approve" action: a native Approve/Deny dialog.
#pragma once

#include <string>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// A native modal dialog with a title, a message and the buttons "Deny" and
// "Approve"; each platform has its own kind: osascript (applescript_dialog.h)
// is a tool it starts, Linux's GTK dialog (gtk_dialog.h) and Windows' task
// dialog (task_dialog.h) are windows of the helper's own process.
class ApprovalDialog {
 public:
  virtual ~ApprovalDialog() = default;
  // Shows the dialog and waits for the user as long as it takes: true only
  // when the user chose "Approve"; every other answer denies.
  virtual Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) = 0;
};

// Refuses a title or message that holds a NUL: a dialog takes its texts up to
// the first one, so such a text would be shown cut short.
Status refuse_nul_characters(const std::string& title, const std::string& message);

// The "approve" action: asks through `dialog`, {"approved": bool}. Takes no
// lock and touches no stored data.
Outcome<json::Document> show_approval_dialog(Env& env, ApprovalDialog& dialog, const std::string& title,
                                             const std::string& message);

}  // namespace kavri
