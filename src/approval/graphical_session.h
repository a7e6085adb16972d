// Whether the display that the Linux dialog tool would open is there.
//
// zenity ends with the same status for "Deny" as for a display it cannot open,
// so the display is tried before the tool starts: a dialog that could not be
// shown is then an error, never the user's refusal.
#pragma once

#include "base/outcome.h"

namespace kavri {

class Env;

// Succeeds when a display that the environment names accepts a connection:
// the Wayland socket of WAYLAND_DISPLAY (in XDG_RUNTIME_DIR unless it is a
// path) or the X server of DISPLAY, reached the way libxcb reaches it. Fails
// with "Unable to open the approval dialog: " and why none can be used.
Status reach_graphical_session(Env& env);

}  // namespace kavri
