// The Linux approval dialog: a GTK 3 dialog of the helper's own, shown from
// its own process, so that it goes with the helper however the helper ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/approval_dialog.h"
#include "platform/shared_library.h"

namespace kavri {

// How long Approve stays insensitive once the window is on the screen: a key
// or a click meant for the window that was there a moment before lands on
// nothing.
inline constexpr int kApproveDelayMs = 1000;

// How long the display may take to answer GTK's first requests before the
// dialog gives up on it.
inline constexpr int kDisplayAnswerSeconds = 5;

struct GtkApi;

// GTK is opened with dlopen on first use (gtk_library_names): a system
// without it answers with an error. GTK picks and opens the display by its
// own rules (Wayland, then X); the server at the other end of that connection
// must run as the helper's user or root (display_peer.h) before anything is
// shown. Deny is focused and the default; neither button has a mnemonic;
// Escape, Return on Deny and closing the window deny. Approve turns sensitive
// only once the window has been mapped for kApproveDelayMs (again from the
// start after it was unmapped); then a click, or Tab and Space or Return,
// approves.
class GtkApprovalDialog final : public ApprovalDialog {
 public:
  explicit GtkApprovalDialog(std::vector<std::string> library_names = gtk_library_names())
      : library_(std::move(library_names)) {}
  Outcome<bool> ask(Env& env, const std::string& title, const std::string& message) override;

  static std::vector<std::string> gtk_library_names() { return {"libgtk-3.so.0"}; }

 private:
  SharedLibrary library_;
  // Bound once; a library that cannot be bound stays so (load_error_ says why).
  std::shared_ptr<const GtkApi> api_;
  std::string load_error_;
};

// The changes the dialog makes to the process's environment before GTK reads
// it, as (variable, value or nullopt to remove it):
// - GTK's debugging and inspector variables go (GTK_DEBUG=interactive would
//   open a second window, on the display GTK_INSPECTOR_DISPLAY names, and a
//   failure there would end the dialog);
// - without a session bus to be had (DBUS_SESSION_BUS_ADDRESS unset or empty
//   and nothing listening at XDG_RUNTIME_DIR/bus), GLib would start one of its own, with
//   dbus-launch, and the accessibility bridge would have it start its bus
//   too, all of which outlive the helper: the address is made one that GLib
//   refuses and the bridge is turned off.
std::vector<std::pair<std::string, std::optional<std::string>>> dialog_environment(Env& env);

}  // namespace kavri
