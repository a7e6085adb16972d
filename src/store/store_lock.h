// The companion update lock: an exclusive flock(2) on the lock file, held
// through the open file, which orders the store actions of all helper processes.
#pragma once

#include "base/outcome.h"
#include "platform/file.h"

namespace kavri {

class Env;
struct Services;

// A held companion update lock. Releasing it, or dropping it on any path,
// unlocks and closes the lock file.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(Env& env, FileHandle file) : env_(&env), file_(std::move(file)) {}
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&& other) noexcept {
    if (this != &other) {
      release();
      env_ = other.env_;
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~StoreLock() { release(); }

  bool held() const { return file_.is_open(); }
  // Unlocks, ignoring a failure, and closes the lock file.
  void release();

 private:
  Env* env_ = nullptr;
  FileHandle file_;
};

// Creates the companion data directory when needed, restricts it and the lock
// file to their owner and waits for the exclusive lock.
Outcome<StoreLock> acquire_store_lock(Env& env, const Services& services);

inline void release_store_lock(StoreLock& lock) { lock.release(); }

}  // namespace kavri
