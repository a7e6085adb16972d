#include "store/revision.h"

#include <string>

#include "store/read_state.h"

namespace kavri {

std::uint64_t revision_number(const json::Value& revision) {
  switch (revision.kind()) {
    case json::Kind::Unsigned:
      return revision.as_unsigned();
    case json::Kind::Signed:
      return revision.as_signed() < 0 ? 0 : static_cast<std::uint64_t>(revision.as_signed());
    default:
      return 0;
  }
}

namespace {

Outcome<std::uint64_t> expect_revision(std::uint64_t stored, std::uint64_t expected) {
  if (stored != expected) {
    return fail("Companion store changed from revision " + std::to_string(expected) + " to " + std::to_string(stored) +
                    "; reload and retry.",
                FailureCode::Conflict);
  }
  return stored;
}

}  // namespace

Outcome<std::uint64_t> check_current_revision(Env& env, const Services& services, const StoreDirectory& directory,
                                              std::uint64_t expected, SecretBytes& storage) {
  Outcome<CheckedState> current = check_state(env, services, directory, "revision", std::move(storage));
  if (!current.ok()) return std::move(current).failure();
  storage = std::move(current.value().content);
  return expect_revision(revision_number(current.value().member), expected);
}

Outcome<LockedRevision> lock_at_revision(Env& env, const Services& services, std::uint64_t expected) {
  Outcome<StoreLock> lock = acquire_store_lock(env, services);
  if (!lock.ok()) return std::move(lock).failure();
  SecretBytes storage;
  Outcome<std::uint64_t> checked = check_current_revision(env, services, lock.value().directory(), expected, storage);
  if (!checked.ok()) return std::move(checked).failure();
  return LockedRevision{std::move(lock).value(), checked.value(), std::move(storage)};
}

}  // namespace kavri
