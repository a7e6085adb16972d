#include "store/compare_and_swap.h"

#include "store/revision.h"
#include "store/sealed_file.h"
#include "store/store_lock.h"
#include "store/write_state.h"

namespace kavri {
namespace {

// Seals the caller's document under the new revision and replaces the stored
// state with it. The request's document is released once it is sealed.
Status replace_state(Env& env, json::Document state, std::uint64_t revision) {
  if (!state.root.is_object()) return fail("Companion state must be a JSON object.");
  json::Value updated =
      json::with_member(state.arena, state.root, "revision", json::Value::unsigned_integer(revision));
  Outcome<SealedState> sealed = seal_state(env, updated);
  if (!sealed.ok()) return std::move(sealed).failure();
  state = json::Document{};
  return write_state(env, sealed.value().nonce, sealed.value().sealed_bytes());
}

// {"revision": n, "state": document}
json::Document answer(json::Document state, std::uint64_t revision) {
  state.root = json::make_object(state.arena, {{"revision", json::Value::unsigned_integer(revision)}, {"state", state.root}});
  return state;
}

// Checks the state as stored and answers with it. The text is the writer's
// own, so it goes into the response as it is, without a document being built
// and written again.
Outcome<json::Document> read_back(Env& env, std::uint64_t revision) {
  Outcome<CheckedState> stored = check_state(env, "revision");
  if (!stored.ok()) return std::move(stored).failure();
  if (revision_number(stored.value().member) != revision) return fail("Companion state readback verification failed.");
  if (stored.value().size == 0) {
    // Nothing is stored: only a revision wrapped round to 0 gets here.
    Outcome<json::Document> current = read_state(env);
    if (!current.ok()) return current;
    return answer(std::move(current).value(), revision);
  }
  json::Document d;
  d.root = json::Value::verbatim(stored.value().text());
  d.text = std::move(stored.value().content);
  return answer(std::move(d), revision);
}

}  // namespace

Outcome<json::Document> handle_compare_and_swap(Env& env, std::uint64_t expected_revision, json::Document state) {
  Outcome<StoreLock> lock = acquire_store_lock(env);
  if (!lock.ok()) return std::move(lock).failure();
  Outcome<std::uint64_t> checked = check_current_revision(env, expected_revision);
  if (!checked.ok()) return std::move(checked).failure();
  std::uint64_t revision = checked.value() + 1;  // wraps to 0 after the largest revision
  if (Status replaced = replace_state(env, std::move(state), revision); !replaced.ok()) {
    return std::move(replaced).failure();
  }
  return read_back(env, revision);
}

}  // namespace kavri
