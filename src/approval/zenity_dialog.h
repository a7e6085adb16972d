// The Linux approval dialog: zenity's question dialog, with the texts as its
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_dialog.h"

namespace kavri {

// The only program the Linux dialog starts, by this path: no search of PATH,
// no shell.
inline constexpr char kZenityPath[] = "/usr/bin/zenity";

// Approved when zenity exits with 0, which it does only for a click on
// "Approve" (or Return once the user has moved the focus there): "Deny",
// Escape, closing the window and death by a signal deny. zenity ends the same
// way for "Deny" and for a display it cannot open, so a display that the
// environment names has to accept a connection before the tool starts
// (graphical_session.h), and GTK's report of a display it could not open
// after all, on the tool's standard error, makes the answer an error too.
// Never reads the tool's output.
class ZenityDialog final : public ApprovalDialog {
 public:
  explicit ZenityDialog(std::string tool_path = kZenityPath) : tool_path_(std::move(tool_path)) {}
  Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) override;

 private:
  std::string tool_path_;
};

// The arguments after the program name. Only options that zenity has had from
// 3.x through 4.x: an unknown one makes it exit without a dialog.
std::vector<std::string> zenity_arguments(std::string_view title, std::string_view message);

}  // namespace kavri
