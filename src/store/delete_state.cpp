#include "store/delete_state.h"

#include <cerrno>
#include <string>

#include "keys/master_key.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/system_error.h"
#include "services/services.h"
#include "store/locations.h"
#include "store/revision.h"
#include "store/sealed_file.h"
#include "store/store_lock.h"

namespace kavri {
namespace {

constexpr const char* kDeleteFailed = "Unable to delete encrypted companion state: ";

// Removes the backup, staged and state files in that order, stopping at the
// first that exists but cannot be removed, and flushes the directory.
//
// The order makes every stop safe: until the state file goes the store still
// reads its document (the backup, gone first, can no longer surface an older
// revision), and the state file's removal is the one step that turns the
// store into the default document. The key outlives all three files, so no
// stop leaves a sealed file behind without the key to open it.
Status remove_state_files(Env& env, const Services& services) {
  Outcome<std::string> (*const paths[])(Env&, const Services&) = {state_path, next_state_path, backup_state_path};
  std::string resolved[3];
  for (std::size_t i = 0; i < 3; ++i) {
    Outcome<std::string> path = paths[i](env, services);
    if (!path.ok()) return std::move(path).failure();
    resolved[i] = std::move(path).value();
  }
  for (const std::string* path : {&resolved[2], &resolved[1], &resolved[0]}) {
    SysStatus removed = env.remove_file(*path);
    if (!removed.ok() && removed.error != ENOENT) return fail(kDeleteFailed + system_error_text(removed.error));
  }
  // The removals are made durable before the key goes: a power loss would
  // otherwise bring the files back without the key that opens them.
  Outcome<std::string> directory = companion_directory(env, services);
  if (!directory.ok()) return std::move(directory).failure();
  if (SysStatus synced = sync_directory_at(env, directory.value()); !synced.ok()) {
    return fail(kDeleteFailed + system_error_text(synced.error));
  }
  return {};
}

}  // namespace

Outcome<json::Document> delete_state(Env& env, const Services& services, std::uint64_t expected_revision) {
  Outcome<StoreLock> lock = acquire_store_lock(env, services);
  if (!lock.ok()) return std::move(lock).failure();
  SecretBytes storage;
  Outcome<std::uint64_t> checked = check_current_revision(env, services, expected_revision, storage);
  if (!checked.ok()) return std::move(checked).failure();
  std::uint64_t revision = checked.value();
  if (Status removed = remove_state_files(env, services); !removed.ok()) return std::move(removed).failure();
  if (Status deleted = delete_master_key(services.credential_store); !deleted.ok()) return std::move(deleted).failure();
  json::Document result;
  result.root = json::make_object(
      result.arena, {{"deleted", json::Value::boolean(true)}, {"revision", json::Value::unsigned_integer(revision + 1)}});
  return result;
}

}  // namespace kavri
