#include "store/delete_state_action.h"

#include "keys/master_key.h"
#include "services/services.h"
#include "store/revision.h"
#include "store/state_files.h"

namespace kavri {

// The files go before the key (see remove_state_files), so that no stop
// leaves a sealed file without the key to open it.
Outcome<json::Document> handle_delete_state(Env& env, const Services& services, std::uint64_t expected_revision) {
  Outcome<LockedRevision> held = lock_at_revision(env, services, expected_revision);
  if (!held.ok()) return std::move(held).failure();
  std::uint64_t revision = held.value().revision;
  if (Status removed = remove_state_files(env, held.value().lock.directory()); !removed.ok()) {
    return std::move(removed).failure();
  }
  if (Status deleted = delete_master_key(services.credential_store); !deleted.ok()) return std::move(deleted).failure();
  json::Document result;
  result.root = json::make_object(result.arena, {{"deleted", json::Value::boolean(true)},
                                                 {"revision", json::Value::unsigned_integer(revision + 1)}});
  return result;
}

}  // namespace kavri
