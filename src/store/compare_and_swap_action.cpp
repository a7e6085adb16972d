#include "store/compare_and_swap_action.h"

#include <algorithm>
#include <array>

#include "store/read_state.h"
#include "store/revision.h"
#include "store/sealed_state.h"
#include "store/write_state.h"

namespace kavri {
namespace {

using NonceBytes = std::array<std::uint8_t, kNonceSize>;

// Seals the caller's document under the new revision and replaces the stored
// state with it, giving the sealing's nonce. The request's document is
// released once it is sealed. The sealing is made in `storage`, which keeps
// its memory afterwards.
Outcome<NonceBytes> replace_state(Env& env, const Services& services, const StoreDirectory& directory,
                                  json::Document state, std::uint64_t revision, SecretBytes& storage) {
  if (!state.root.is_object()) return fail("Companion state must be a JSON object.");
  json::Value updated = json::with_member(state.arena, state.root, "revision", json::Value::unsigned_integer(revision));
  Outcome<SealedState> sealed = seal_state(env, services, updated, std::move(storage));
  if (!sealed.ok()) return std::move(sealed).failure();
  state = json::Document{};
  Status written = write_state(env, directory, sealed.value().nonce, sealed.value().sealed_bytes());
  storage = std::move(sealed.value().sealed);
  if (!written.ok()) return std::move(written).failure();
  return sealed.value().nonce;
}

// {"revision": n, "state": document}
json::Document answer(json::Document state, std::uint64_t revision) {
  state.root =
      json::make_object(state.arena, {{"revision", json::Value::unsigned_integer(revision)}, {"state", state.root}});
  return state;
}

// Whether the file read back is the sealing this update wrote. It has been
// authenticated under the key, so its plaintext is then exactly the text this
// update sealed, with the new revision in it.
bool is_own_sealing(const StateText& stored, const NonceBytes& nonce) {
  return stored.stored && std::equal(nonce.begin(), nonce.end(), stored.content.data());
}

// Reads the state back and answers with it. The update's own sealing goes
// into the response as it is, without being read into a document and written
// again; any other text (no file after a revision wrapped round to 0, or a
// file that another program put in place) is read as read_state reads it and
// its revision compared, so that the answer keeps the writer's form.
Outcome<json::Document> read_back(Env& env, const Services& services, const StoreDirectory& directory,
                                  std::uint64_t revision, const NonceBytes& nonce, SecretBytes storage) {
  {
    Outcome<StateText> stored = open_state(env, services, directory, std::move(storage));
    if (!stored.ok()) return std::move(stored).failure();
    if (is_own_sealing(stored.value(), nonce)) {
      json::Document d;
      d.root = json::Value::verbatim(stored.value().text());
      d.text = std::move(stored.value().content);
      return answer(std::move(d), revision);
    }
  }  // the first reading is released here, before the second
  Outcome<json::Document> current = read_state(env, services, directory);
  if (!current.ok()) return current;
  const json::Value* member = current.value().root.find("revision");
  if ((member != nullptr ? revision_number(*member) : 0) != revision) {
    return fail("Companion state readback verification failed.");
  }
  return answer(std::move(current).value(), revision);
}

}  // namespace

Outcome<json::Document> handle_compare_and_swap(Env& env, const Services& services, std::uint64_t expected_revision,
                                                json::Document state) {
  Outcome<LockedRevision> held = lock_at_revision(env, services, expected_revision);
  if (!held.ok()) return std::move(held).failure();
  const StoreDirectory& directory = held.value().lock.directory();
  // One buffer of the state's size serves the current file, the sealing and
  // the read-back in turn: each reuses the memory the one before touched.
  SecretBytes& storage = held.value().storage;
  std::uint64_t revision = held.value().revision + 1;  // wraps to 0 after the largest revision
  Outcome<NonceBytes> nonce = replace_state(env, services, directory, std::move(state), revision, storage);
  if (!nonce.ok()) return std::move(nonce).failure();
  return read_back(env, services, directory, revision, nonce.value(), std::move(storage));
}

}  // namespace kavri
