#include "store/read_state_action.h"

#include "store/read_state.h"
#include "store/store_lock.h"

namespace kavri {

Outcome<json::Document> handle_read_state(Env& env, const Services& services) {
  Outcome<StoreLock> lock = acquire_store_lock(env, services);
  if (!lock.ok()) return std::move(lock).failure();
  Outcome<json::Document> document = read_state(env, services, lock.value().directory());
  if (!document.ok()) return document;
  json::Document& d = document.value();
  d.root = json::make_object(d.arena, {{"state", d.root}});
  return document;
}

}  // namespace kavri
