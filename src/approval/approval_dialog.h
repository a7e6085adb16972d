// The "approve" action: a native Approve/Deny dialog.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// A native modal dialog with a title, a message and the buttons "Deny" and
// "Approve"; each platform's kind starts its own tool.
class ApprovalDialog {
 public:
  virtual ~ApprovalDialog() = default;
  // Shows the dialog and waits for the user as long as it takes: true only for
  // a click on "Approve"; every other answer denies.
  virtual Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) = 0;
};

// The system's AppleScript runner; the only program the macOS dialog starts.
inline constexpr char kAppleScriptRunnerPath[] = "/usr/bin/osascript";

// The macOS dialog: a one-statement AppleScript program handed to the runner
// on its standard input.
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

// The "approve" action: asks through `dialog`, {"approved": bool}. Takes no
// lock and touches no stored data.
Outcome<json::Document> show_approval_dialog(Env& env, ApprovalDialog& dialog, const std::string& title,
                                             const std::string& message);

}  // namespace kavri
