#include "store/store_lock.h"

#include "platform/system_error.h"

namespace kavri {

void release_store_lock(StoreLock& lock) {
  if (!lock.file_.is_open()) return;
  // Closing the file releases the lock as well, so a failed unlock changes nothing.
  (void)lock.env_->unlock_file(lock.file_.get());
  lock.file_.close();
  lock.directory_.close();
}

Outcome<StoreLock> acquire_store_lock(Env& env, const Services& services) {
  Outcome<StoreLayout> layout = resolve_store_layout(env, services);
  if (!layout.ok()) return std::move(layout).failure();
  if (Status made = create_directory_chain(env, layout.value().directory); !made.ok()) {
    return std::move(made).failure();
  }
  Outcome<StoreDirectory> directory = open_store_directory(env, std::move(layout).value());
  if (!directory.ok()) return std::move(directory).failure();
  SysResult<FileHandle> file = owned(env, env.open_lock_file(directory.value().handle(), kLockFile));
  if (!file.ok()) return fail("Unable to open companion update lock: " + system_error_text(file.error));
  if (Status restricted = restrict_file(env, file.value.get()); !restricted.ok())
    return std::move(restricted).failure();
  if (SysStatus locked = env.lock_file(file.value.get()); !locked.ok()) {
    return fail("Unable to acquire companion update lock: " + system_error_text(locked.error));
  }
  return StoreLock(env, std::move(directory).value(), std::move(file.value));
}

}  // namespace kavri
