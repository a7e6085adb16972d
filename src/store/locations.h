// Where the store keeps its files, and the owner-only permissions they get.
// The rule that finds the directory is the platform's (services/data_directory.h).
#pragma once

#include <string>

#include "base/outcome.h"
#include "platform/env.h"
#include "platform/file.h"

namespace kavri {

struct Services;

// The names of the four files in the companion data directory.
inline constexpr const char* kStateFile = "canonical-state-v1.enc";
inline constexpr const char* kStagedFile = "canonical-state-v1.next";
inline constexpr const char* kBackupFile = "canonical-state-v1.backup";
inline constexpr const char* kLockFile = "companion-store.lock";

// The companion data directory and the paths of the four files in it. An
// action resolves them once, as it takes the lock.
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

// The companion data directory, held open for one action after its checks.
// Every step below the lock goes through this handle and a file's name in
// it, so that the action works in the directory it checked and nowhere else,
// whatever is put at the directory's path meanwhile.
class StoreDirectory {
 public:
  StoreDirectory() = default;
  StoreDirectory(FileHandle handle, StoreLayout layout) : handle_(std::move(handle)), layout_(std::move(layout)) {}

  NativeFile handle() const { return handle_.get(); }
  const StoreLayout& layout() const { return layout_; }
  // Ends the hold; the layout stays.
  void close() { handle_.close(); }

 private:
  FileHandle handle_;
  StoreLayout layout_;
};

// Creates a directory with every missing directory above it, each private to
// its owner, so that no directory the store makes lets another user replace
// what lies below it. An existing directory is no failure.
Status create_directory_chain(Env& env, const std::string& path);

// Opens the companion data directory of `layout` and makes it owner-only
// (0700 on POSIX) through that handle. Refused, never followed or changed: a
// link in its place, a directory of another user, and a directory below one
// in which another account could move it away or put its own in its place.
Outcome<StoreDirectory> open_store_directory(Env& env, StoreLayout layout);

// Makes an open file owner-only (0600 on POSIX), through its handle.
Status restrict_file(Env& env, NativeFile file);

}  // namespace kavri
