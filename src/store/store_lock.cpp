#include "store/store_lock.h"

#include <fcntl.h>

#include "platform/system_error.h"
#include "store/locations.h"

namespace kavri {

void StoreLock::release() {
  if (!file_.is_open()) return;
  // Closing the file releases the lock as well, so a failed unlock changes nothing.
  (void)env_->unlock_file(file_.fd());
  file_.close();
}

Outcome<StoreLock> acquire_store_lock(Env& env, const Services& services) {
  Outcome<std::string> path = lock_path(env, services);
  if (!path.ok()) return std::move(path).failure();
  Outcome<std::string> directory = companion_directory(env, services);
  if (!directory.ok()) return std::move(directory).failure();
  if (Status made = create_directory_chain(env, directory.value()); !made.ok()) return std::move(made).failure();
  if (Status restricted = restrict_directory(env, directory.value()); !restricted.ok()) {
    return std::move(restricted).failure();
  }
  SysResult<FileHandle> file = open_handle(env, path.value(), O_RDWR | O_CREAT, 0666);
  if (!file.ok()) return fail("Unable to open companion update lock: " + system_error_text(file.error));
  if (Status restricted = restrict_file(env, file.value.fd()); !restricted.ok()) return std::move(restricted).failure();
  if (SysStatus locked = env.lock_file(file.value.fd()); !locked.ok()) {
    return fail("Unable to acquire companion update lock: " + system_error_text(locked.error));
  }
  return StoreLock(env, std::move(file.value));
}

}  // namespace kavri
