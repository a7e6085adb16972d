// The "approve" action: a native Approve/Deny dialog.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// The system's AppleScript runner; the only program the dialog starts.
inline constexpr char kApprovalToolPath[] = "/usr/bin/osascript";

// The text made safe for the inside of an AppleScript string literal:
// backslashes doubled first, then a backslash put before every double quote.
std::string escape_applescript_text(std::string_view text);

// The one-statement dialog program for the tool, from the unescaped texts.
std::string approval_script(std::string_view title, std::string_view message);

// Shows the dialog through env.approval_tool_path() and waits for the user:
// {"approved": bool}. Every answer other than a click on "Approve" is false.
// Takes no lock and touches no stored data.
Outcome<json::Document> show_approval_dialog(Env& env, const std::string& title, const std::string& message);

}  // namespace kavri
