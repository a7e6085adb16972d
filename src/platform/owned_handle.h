// The one owner of a Windows kernel handle (a file, a directory, a token, a
// pipe end, a process).
#pragma once

#include <windows.h>

#include "platform/owned.h"

namespace kavri {

struct KernelHandle {
  using Value = HANDLE;
  static HANDLE none() { return nullptr; }
  // Calls that make a handle answer either null or INVALID_HANDLE_VALUE when they fail.
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { CloseHandle(handle); }
};

using OwnedHandle = Owned<KernelHandle>;

}  // namespace kavri
