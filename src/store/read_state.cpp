#include "store/read_state.h"

#include "store/sealed_state.h"
#include "store/state_files.h"

namespace kavri {
namespace {

json::Document default_document() {
  json::Document document;
  document.root = json::make_object(document.arena, {
                                                        {"apiSnapshots", json::make_object(document.arena, {})},
                                                        {"connections", json::make_object(document.arena, {})},
                                                        {"revision", json::Value::unsigned_integer(0)},
                                                        {"schemaVersion", json::Value::unsigned_integer(1)},
                                                        {"workspacePolicies", json::make_object(document.arena, {})},
                                                    });
  return document;
}

}  // namespace

Outcome<json::Document> read_state(Env& env, const Services& services, const StoreDirectory& directory) {
  SecretBytes content;
  Status read = read_state_file(env, directory, content);
  if (read.is(FailureCode::NotFound)) return default_document();
  if (!read.ok()) return std::move(read).failure();
  return unseal_state(env, services, std::move(content));
}

Outcome<StateText> open_state(Env& env, const Services& services, const StoreDirectory& directory,
                              SecretBytes storage) {
  StateText opened;
  opened.content = std::move(storage);
  Status read = read_state_file(env, directory, opened.content);
  if (read.is(FailureCode::NotFound)) return opened;
  if (!read.ok()) return std::move(read).failure();
  opened.stored = true;
  Outcome<std::string_view> plaintext = unseal_text(env, services, opened.content);
  if (!plaintext.ok()) return std::move(plaintext).failure();
  opened.size = plaintext.value().size();
  return opened;
}

Outcome<CheckedState> check_state(Env& env, const Services& services, const StoreDirectory& directory,
                                  std::string_view key, SecretBytes storage) {
  Outcome<StateText> opened = open_state(env, services, directory, std::move(storage));
  if (!opened.ok()) return std::move(opened).failure();
  CheckedState checked{std::move(opened).value(), {}};
  if (!checked.stored) {
    json::Document fallback = default_document();
    if (const json::Value* member = fallback.root.find(key)) checked.member = *member;
    return checked;
  }
  Outcome<json::Value> member = json::check_bytes(checked.text(), key);
  if (!member.ok()) return invalid_state(member);
  checked.member = member.value();
  return checked;
}

}  // namespace kavri
