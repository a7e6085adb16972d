// Whether the display that the Linux dialog tool would open is there.
//
// zenity ends with the same status for "Deny" as for a display it cannot open,
// so the display is tried before the tool starts: a dialog that could not be
// shown is then an error, never the user's refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kavri {

class Env;

// An X display name, "[protocol/][host]:number[.screen]", as libxcb reads it.
struct XDisplayName {
  std::string protocol;  // empty when the name has none
  std::string host;      // empty for this machine
  std::uint16_t number = 0;
};

// The parts of an X display name; nullopt for text that is none, or whose
// number leaves no TCP port for it.
std::optional<XDisplayName> parse_x_display_name(std::string_view name);

// Succeeds when a display that the environment names accepts a connection:
// the Wayland socket of WAYLAND_DISPLAY (in XDG_RUNTIME_DIR unless it is a
// path) or the X server of DISPLAY, reached the way libxcb reaches it. Fails
// with "Unable to open the approval dialog: " and why none can be used.
Status reach_graphical_session(Env& env);

}  // namespace kavri
