// The errors of Windows calls as the Env reports them.
#pragma once

#include "platform/env.h"

namespace kavri {

// Two codes of the system that its development headers here do not name:
// a call stopped at a symbolic link it was not to follow, and an operation
// that a directory does not support.
inline constexpr unsigned long kErrorStoppedOnSymlink = 681;
inline constexpr unsigned long kErrorDirectoryNotSupported = 336;

// A Windows error code with its kind.
SystemError windows_error(unsigned long code);

// The error an HRESULT reports: its Windows error code where it carries one,
// else the HRESULT itself, which the system describes too.
SystemError hresult_error(long result);

// windows_error of GetLastError().
SystemError last_windows_error();

}  // namespace kavri
