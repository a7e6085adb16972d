// Where the store keeps its files, and the owner-only permissions they get.
#pragma once

#include <optional>
#include <string>

#include "base/outcome.h"

namespace kavri {

class Env;
struct Services;

// The home directory: HOME when set and not empty, else the password
// database's entry for the real user; nullopt when neither gives one.
std::optional<std::string> home_directory(Env& env);

// The macOS rule for the companion data directory:
// <home>/Library/Application Support/Kavri.
Outcome<std::string> library_companion_directory(Env& env);

// The companion data directory, by the rule of `services`.
Outcome<std::string> companion_directory(Env& env, const Services& services);

// The four files of the companion data directory.
Outcome<std::string> state_path(Env& env, const Services& services);
Outcome<std::string> next_state_path(Env& env, const Services& services);
Outcome<std::string> backup_state_path(Env& env, const Services& services);
Outcome<std::string> lock_path(Env& env, const Services& services);

// Creates a directory with every missing directory above it (bits 0777 less the
// creation mask). An existing directory is no failure.
Status create_directory_chain(Env& env, const std::string& path);

// Sets a directory's permission bits to exactly 0700, by path.
Status restrict_directory(Env& env, const std::string& path);

// Sets an open file's permission bits to exactly 0600, through its descriptor.
Status restrict_file(Env& env, int fd);

}  // namespace kavri
