#include <windows.h>

#include "platform/window_station.h"
#include "platform/windows_error.h"

namespace kavri {

SysResult<bool> window_station_visible() {
  USEROBJECTFLAGS flags{};
  DWORD size = 0;
  if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &size)) {
    return {false, last_windows_error()};
  }
  return {(flags.dwFlags & WSF_VISIBLE) != 0, {}};
}

}  // namespace kavri
