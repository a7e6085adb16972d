// The Windows approval dialog: a task dialog of the common controls (version
// 6, which the helper's embedded manifest asks for).
#pragma once

#include <string>

#include "approval/approval_dialog.h"

namespace kavri {

// Approved only by the "Approve" button (access key A). "Deny" (access key D)
// is the default button and the cancel button: Return alone, Escape, Alt+F4
// and closing the window deny. A dialog that ends without any button, as one
// in a session with no interactive desktop does, is a failure, not a denial.
class TaskDialog final : public ApprovalDialog {
 public:
  Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) override;
};

}  // namespace kavri
