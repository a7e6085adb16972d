// The companion update lock: an exclusive lock on the lock file (Env::lock_file:
// flock(2) on POSIX, LockFileEx on Windows), held through the open file, which
// orders the store actions of all helper processes.
#pragma once

#include "base/outcome.h"
#include "platform/file.h"
#include "store/locations.h"

namespace kavri {

class Env;
struct Services;
class StoreLock;

// Unlocks, ignoring a failure, and closes the lock file and the directory;
// nothing when the lock is not held.
void release_store_lock(StoreLock& lock);

// A held companion update lock, with the companion data directory it orders,
// held open. Releasing it, or dropping it on any path, unlocks and closes the
// lock file, then the directory.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(Env& env, StoreDirectory directory, FileHandle file)
      : env_(&env), directory_(std::move(directory)), file_(std::move(file)) {}
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&& other) noexcept {
    if (this != &other) {
      release_store_lock(*this);
      env_ = other.env_;
      directory_ = std::move(other.directory_);
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~StoreLock() { release_store_lock(*this); }

  bool held() const { return file_.is_open(); }
  // The directory the lock was taken in, and the store's paths, resolved
  // once as the lock was taken.
  const StoreDirectory& directory() const { return directory_; }
  const StoreLayout& layout() const { return directory_.layout(); }

 private:
  friend void release_store_lock(StoreLock& lock);

  Env* env_ = nullptr;
  StoreDirectory directory_;  // declared first, so that it closes after the lock file
  FileHandle file_;
};

// Resolves the store's layout, creates the companion data directory when
// needed, opens it (open_store_directory), restricts it and the lock file to
// their owner and waits for the exclusive lock.
Outcome<StoreLock> acquire_store_lock(Env& env, const Services& services);

}  // namespace kavri
