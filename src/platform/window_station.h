// The window station of this process, which the approval dialog would be shown in.
#pragma once

#include "platform/env.h"

namespace kavri {

// Whether the process's window station is the visible, interactive one
// (WSF_VISIBLE). A service, a scheduled task run while no one is logged on
// and an OpenSSH session run in one that is not: a window there is never seen.
SysResult<bool> window_station_visible();

}  // namespace kavri
