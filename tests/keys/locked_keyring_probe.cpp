// Creates a key, locks the default collection, then reports what reading,
// creating and deleting the key give; then unlocks the collection and reports
// whether the same key reads again. Run inside a keyring session of its own,
// whose login keyring has the password scripts/with-keyring.sh gives it.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "keys/master_key.h"
#include "keys/secret_service_store.h"
#include "secret_service_items.h"

using namespace kavri;
using namespace kavri::testing;

int main() {
  auto store = make_secret_service_store();
  BackendEnv env(*store);
  std::string service = unique_service_name();
  auto created = read_master_key(env, env.store(), service, true);
  std::printf("%s\n", created.ok() ? "created" : created.error().c_str());
  if (!lock_default_collection()) return 1;
  for (bool create : {false, true}) {
    auto key = read_master_key(env, env.store(), service, create);
    std::printf("%s: %s\n", create ? "create" : "read", key.ok() ? "ok" : key.error().c_str());
  }
  Status deleted = delete_master_key(env.store(), service);
  std::printf("delete: %s\n", deleted.ok() ? "ok" : deleted.error().c_str());
  // scripts/with-keyring.sh gives the password as a here-string, line end included.
  if (!created.ok() || !unlock_default_collection("test-keyring\n")) return 1;
  auto again = read_master_key(env, env.store(), service, false);
  const bool same = again.ok() && std::memcmp(again.value().data(), created.value().data(), MasterKey::kSize) == 0;
  std::printf("unlocked: %s\n", same ? "the same key" : again.ok() ? "another key" : again.error().c_str());
  return 0;
}
