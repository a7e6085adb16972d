// The "approve" action: a native Approve/Deny dialog.
#pragma once

#include <string>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// The system's AppleScript runner; the only program the dialog starts.
inline constexpr char kApprovalToolPath[] = "/usr/bin/osascript";

// Shows the dialog through env.approval_tool_path(): {"approved": bool}.
Outcome<json::Document> show_approval_dialog(Env& env, const std::string& title,
                                             const std::string& message);

}  // namespace kavri
