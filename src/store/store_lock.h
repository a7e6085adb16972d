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

// Unlocks, ignoring a failure, and closes the lock file; nothing when the lock
// is not held.
void release_store_lock(StoreLock& lock);

// A held companion update lock, with the layout of the directory it orders.
// Releasing it, or dropping it on any path, unlocks and closes the lock file.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(Env& env, FileHandle file, StoreLayout layout)
      : env_(&env), file_(std::move(file)), layout_(std::move(layout)) {}
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&& other) noexcept {
    if (this != &other) {
      release_store_lock(*this);
      env_ = other.env_;
      file_ = std::move(other.file_);
      layout_ = std::move(other.layout_);
    }
    return *this;
  }
  ~StoreLock() { release_store_lock(*this); }

  bool held() const { return file_.is_open(); }
  // The store's paths, resolved once as the lock was taken.
  const StoreLayout& layout() const { return layout_; }

 private:
  friend void release_store_lock(StoreLock& lock);

  Env* env_ = nullptr;
  FileHandle file_;
  StoreLayout layout_;
};

// Resolves the store's layout, creates the companion data directory when
// needed, restricts it and the lock file to their owner and waits for the
// exclusive lock.
Outcome<StoreLock> acquire_store_lock(Env& env, const Services& services);

}  // namespace kavri
