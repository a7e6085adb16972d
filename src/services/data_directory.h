// The rules that find the companion data directory, one per platform. Each
// platform's composition file hands its own to the store through Services.
#pragma once

#include <string>

#include "base/outcome.h"

namespace kavri {

class Env;

// What every rule answers when it finds no directory.
inline constexpr const char* kNoDataDirectory = "Unable to resolve the local application-data directory.";

// The home in the Library and XDG rules is HOME when it is an absolute path,
// else (unset, empty or relative) the password database's entry for the real
// user.
//
// macOS: <home>/Library/Application Support/Kavri.
Outcome<std::string> library_companion_directory(Env& env);

// The XDG base-directory rule: $XDG_DATA_HOME/Kavri when XDG_DATA_HOME is an
// absolute path, else <home>/.local/share/Kavri (a relative or empty value is
// ignored).
Outcome<std::string> xdg_companion_directory(Env& env);

// Windows: <local application data>\Kavri, Local, not Roaming, since the key
// that opens the state stays on this machine. HOME is not read. Built on
// Windows only (data_directory_windows.cpp).
Outcome<std::string> local_app_data_companion_directory(Env& env);

}  // namespace kavri
