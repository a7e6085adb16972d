// The Windows approval dialog: a task dialog of the common controls (version
// 6, which the helper's embedded manifest asks for).
#pragma once

#include <string>

#include "approval/approval_dialog.h"

namespace kavri {

// Approved only by the "Approve" button, which has no access key and can be
// chosen only once the dialog has been up for a second. "Deny" (access key D)
// is the default button and the cancel button: Return alone, Escape, Alt+F4
// and closing the window deny, from the first moment. A process whose window
// station is not the visible one gets a failure, without a dialog; so does a
// dialog that ends without any button, as one in a session with no interactive
// desktop may.
class TaskDialog final : public ApprovalDialog {
 public:
  Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) override;
};

}  // namespace kavri
