// The revision that orders every change of the companion state.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "protocol/json.h"
#include "store/locations.h"
#include "store/store_lock.h"

namespace kavri {

class Env;
struct Services;

// A revision member's value when it is a non-negative integer that fits in
// 64 bits; 0 for every other value.
std::uint64_t revision_number(const json::Value& revision);

// The revision check on the current document, which is checked in full as
// read_state would read it but not built: the stored revision, or the
// reload-and-retry failure (FailureCode::Conflict) when it is not `expected`. `storage` is left with
// the memory the reading used, for the next buffer of the state's size.
Outcome<std::uint64_t> check_current_revision(Env& env, const Services& services, const StoreDirectory& directory,
                                              std::uint64_t expected, SecretBytes& storage);

// The store held at the revision a caller named.
struct LockedRevision {
  StoreLock lock;          // held until the action is done
  std::uint64_t revision;  // the stored revision, which the caller named
  SecretBytes storage;     // the memory the check read the state into, for the next buffer of its size
};

// The first step of every revision-checked action: takes the store lock, then
// checks the current revision under it against `expected`.
Outcome<LockedRevision> lock_at_revision(Env& env, const Services& services, std::uint64_t expected);

}  // namespace kavri
