#include "store/write_state.h"

#include <fcntl.h>

#include <string>

#include "platform/file.h"
#include "platform/system_error.h"
#include "store/locations.h"

namespace kavri {
namespace {

constexpr const char* kPersistFailed = "Unable to persist encrypted companion state: ";

struct StorePaths {
  std::string state, next, backup;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Outcome<StorePaths> resolve_paths(Env& env, const Services& services) {
  Outcome<std::string> state = state_path(env, services);
  if (!state.ok()) return std::move(state).failure();
  Outcome<std::string> next = next_state_path(env, services);
  if (!next.ok()) return std::move(next).failure();
  Outcome<std::string> backup = backup_state_path(env, services);
  if (!backup.ok()) return std::move(backup).failure();
  return StorePaths{std::move(state).value(), std::move(next).value(), std::move(backup).value()};
}

// Creates or truncates the staged file, restricts it to its owner before any
// byte reaches it, writes it whole and flushes it to the device. The file
// stays open with the caller until the update is over.
Outcome<FileHandle> write_staged_file(Env& env, const std::string& path, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed) {
  SysResult<FileHandle> file = open_handle(env, path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return fail("Unable to stage encrypted companion state: " + system_error_text(file.error));
  if (Status restricted = restrict_file(env, file.value.fd()); !restricted.ok()) {
    return std::move(restricted).failure();
  }
  SysStatus written = write_all(env, file.value.fd(), as_text(nonce));
  if (written.ok()) written = write_all(env, file.value.fd(), as_text(sealed));
  if (written.ok()) written = env.sync_file_data(file.value.fd());
  if (!written.ok()) return fail(kPersistFailed + system_error_text(written.error));
  return std::move(file.value);
}

// Renames the staged file over the state file. When that fails, a backup is
// put back under the state file's name.
Status activate_staged_file(Env& env, const StorePaths& paths) {
  SysStatus renamed = env.rename_file(paths.next, paths.state);
  if (renamed.ok()) return {};
  if (env.query_status(paths.backup).ok()) (void)env.rename_file(paths.backup, paths.state);
  return fail("Unable to activate encrypted companion state: " + system_error_text(renamed.error));
}

// Makes the renames durable: without this an update already reported could
// vanish with a power loss.
Status sync_companion_directory(Env& env, const Services& services) {
  Outcome<std::string> directory = companion_directory(env, services);
  if (!directory.ok()) return std::move(directory).failure();
  if (SysStatus synced = sync_directory_at(env, directory.value()); !synced.ok()) {
    return fail(kPersistFailed + system_error_text(synced.error));
  }
  return {};
}

}  // namespace

Status write_state(Env& env, const Services& services, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> sealed) {
  Outcome<StorePaths> paths = resolve_paths(env, services);
  if (!paths.ok()) return std::move(paths).failure();
  const StorePaths& p = paths.value();
  Outcome<FileHandle> staged = write_staged_file(env, p.next, nonce, sealed);
  if (!staged.ok()) return std::move(staged).failure();

  // A backup without a state file is what an update interrupted between its
  // renames leaves: it is then the only copy of the current state and stays
  // until the new state is in place.
  bool state_exists = env.query_status(p.state).ok();
  if (state_exists) {
    (void)env.remove_file(p.backup);
    if (SysStatus moved = env.rename_file(p.state, p.backup); !moved.ok()) {
      return fail("Unable to stage the previous companion state: " + system_error_text(moved.error));
    }
  }
  if (Status activated = activate_staged_file(env, p); !activated.ok()) return activated;
  if (Status synced = sync_companion_directory(env, services); !synced.ok()) return synced;
  (void)env.remove_file(p.backup);
  return {};
}

}  // namespace kavri
