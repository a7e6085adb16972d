// Where the store keeps its files, and the owner-only permissions they get.
// The rule that finds the directory is the platform's (services/data_directory.h).
#pragma once

#include <string>

#include "base/outcome.h"
#include "platform/env.h"

namespace kavri {

struct Services;

// The companion data directory and the four files in it. An action resolves
// them once, as it takes the lock, and hands them to every step below it.
struct StoreLayout {
  std::string directory;
  std::string state;   // the current sealed state
  std::string staged;  // a new sealed state while it is written
  std::string backup;  // the previous sealed state while an update replaces it
  std::string lock;    // the file whose lock orders the store's actions
};

// The layout of the companion data directory `directory`.
StoreLayout store_layout_in(std::string directory);

// The layout of the companion data directory found by the rule of `services`.
Outcome<StoreLayout> resolve_store_layout(Env& env, const Services& services);

// Creates a directory with every missing directory above it, each private to
// its owner, so that no directory the store makes lets another user replace
// what lies below it. An existing directory is no failure.
Status create_directory_chain(Env& env, const std::string& path);

// Makes the companion data directory owner-only (0700 on POSIX) through a
// handle of its own. A link in its place, or a directory of another user, is
// refused, never followed or changed.
Status restrict_directory(Env& env, const std::string& path);

// Makes an open file owner-only (0600 on POSIX), through its handle.
Status restrict_file(Env& env, NativeFile file);

}  // namespace kavri
