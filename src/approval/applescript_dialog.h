// The macOS approval dialog: a one-statement AppleScript program handed to the
// system's AppleScript runner on its standard input.
#pragma once

#include <string>
#include <string_view>

#include "approval/approval_dialog.h"

namespace kavri {

// The system's AppleScript runner; the only program the macOS dialog starts.
inline constexpr char kAppleScriptRunnerPath[] = "/usr/bin/osascript";

// Approved when the runner exits with 0 and its output holds
// "button returned:Approve". A title or message holding a NUL is refused
// before the runner starts, as on every system.
class AppleScriptDialog final : public ApprovalDialog {
 public:
  explicit AppleScriptDialog(std::string tool_path = kAppleScriptRunnerPath) : tool_path_(std::move(tool_path)) {}
  Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) override;

 private:
  std::string tool_path_;
};

// The text made safe for the inside of an AppleScript string literal:
// backslashes doubled first, then a backslash put before every double quote.
std::string escape_applescript_text(std::string_view text);

// The one-statement dialog program for the tool, from the unescaped texts.
std::string approval_script(std::string_view title, std::string_view message);

}  // namespace kavri
