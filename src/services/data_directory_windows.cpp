// The Windows rule for the companion data directory, by the known-folder call.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <optional>

#include "platform/windows_text.h"
#include "services/data_directory.h"

namespace kavri {

// A profile that lacks the folder has it created (KF_FLAG_CREATE), as the
// helper creates Kavri inside.
Outcome<std::string> local_app_data_companion_directory(Env&) {
  wchar_t* folder = nullptr;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  std::optional<std::string> path;
  if (SUCCEEDED(found) && folder != nullptr) path = to_utf8(folder);
  CoTaskMemFree(folder);
  if (!path || path->empty()) return fail(kNoDataDirectory);
  return *path + "\\Kavri";
}

}  // namespace kavri
