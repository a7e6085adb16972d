// Libraries of the system opened on first use: only from the system
// directory, so that no copy beside the helper, in its working directory or on
// PATH is ever taken for the system's.
#include <windows.h>

#include <optional>

#include "platform/shared_library.h"
#include "platform/system_error.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kavri {

// Left loaded for the process's lifetime, as on POSIX.
SharedLibrary::~SharedLibrary() = default;

bool SharedLibrary::load() {
  if (handle_ != nullptr) return true;
  if (names_.empty()) error_ = "no library name given";
  for (const std::string& name : names_) {
    std::optional<std::wstring> wide = to_utf16(name);
    if (!wide) {
      error_ = name + ": not UTF-8";
      continue;
    }
    handle_ = LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (handle_ != nullptr) return true;
    error_ = name + ": " + system_error_text(last_windows_error());
  }
  return false;
}

void* SharedLibrary::symbol(const char* name) {
  if (!load()) return nullptr;
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    error_ = std::string(name) + ": " + system_error_text(last_windows_error());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace kavri
