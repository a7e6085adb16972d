#include "keys/master_key.h"

#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/secret_bytes.h"
#include "keys/base64.h"
#include "keys/credential_store.h"
#include "platform/env.h"
#include "platform/system_error.h"

#ifndef KAVRI_CREDENTIAL_SERVICE
#error "KAVRI_CREDENTIAL_SERVICE must name the credential-store service"
#endif

namespace kavri {
namespace {

constexpr const char* kOpenFailed = "Unable to open the operating-system credential store: ";
constexpr const char* kReadFailed = "Unable to read the operating-system credential store: ";
constexpr const char* kStoreFailed = "Unable to store the companion encryption key: ";
constexpr const char* kDeleteFailed = "Unable to delete companion state: ";

Outcome<CredentialEntry> open_key_entry(CredentialStore& store, const std::string& service) {
  auto opened = CredentialEntry::open(store, service, kMasterKeyAccount);
  if (auto* error = std::get_if<CredentialStoreError>(&opened)) return fail(kOpenFailed + error->text());
  return std::get<CredentialEntry>(std::move(opened));
}

// The key held in a stored text; a found but unusable value is an error, never replaced.
Outcome<MasterKey> decode_key(const std::string& text) {
  std::optional<SecretBytes> bytes = base64_decode(text);
  if (!bytes) return fail("The companion encryption key is invalid.");
  if (bytes->size() != MasterKey::kSize) return fail("The companion encryption key has an invalid length.");
  MasterKey key;
  std::memcpy(key.data(), bytes->data(), MasterKey::kSize);
  return key;
}

// Draws a new key and stores it; nothing is stored when the random source fails.
Outcome<MasterKey> create_key(Env& env, CredentialStore& store, const std::string& service) {
  MasterKey key;
  if (SysStatus drawn = env.secure_random(key.data(), MasterKey::kSize); !drawn.ok()) {
    return fail("Unable to create the companion encryption key: " + system_error_text(drawn.error));
  }
  Outcome<CredentialEntry> entry = open_key_entry(store, service);
  if (!entry.ok()) return std::move(entry).failure();
  SecretBytes text;
  text.bytes() = base64_encode(key.data(), MasterKey::kSize);
  if (auto error = entry.value().set_text(text.bytes())) return fail(kStoreFailed + error->text());
  return key;
}

}  // namespace

MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) { wipe_memory(other.bytes_.data(), kSize); }
MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  bytes_ = other.bytes_;
  wipe_memory(other.bytes_.data(), kSize);
  return *this;
}
MasterKey::~MasterKey() { wipe_memory(bytes_.data(), kSize); }

const std::string& credential_service_name() {
  static const std::string name = KAVRI_CREDENTIAL_SERVICE;
  return name;
}

Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, bool create, const KeyCheck& opens) {
  return read_master_key(env, store, credential_service_name(), create, opens);
}

Status delete_master_key(CredentialStore& store) { return delete_master_key(store, credential_service_name()); }

Outcome<MasterKey> read_master_key(Env& env, CredentialStore& store, const std::string& service, bool create,
                                   const KeyCheck& opens) {
  Outcome<CredentialEntry> entry = open_key_entry(store, service);
  if (!entry.ok()) return std::move(entry).failure();
  // The first one offered is kept for when none is taken; an unusable value is never taken.
  std::optional<Outcome<MasterKey>> chosen;
  auto error = entry.value().find_text([&](const std::string& text, bool more) {
    Outcome<MasterKey> key = decode_key(text);
    const bool taken = key.ok() && (!more || !opens || opens(key.value()));
    if (taken || !chosen) chosen.emplace(std::move(key));
    return taken;
  });
  if (!error && chosen) return std::move(*chosen);
  if (error && error->kind != CredentialStoreErrorKind::NoEntry) return fail(kReadFailed + error->text());
  if (!create) {
    return fail("The companion encryption key is missing from the operating-system credential store.",
                FailureCode::NotFound);
  }
  return create_key(env, store, service);
}

Status delete_master_key(CredentialStore& store, const std::string& service) {
  Outcome<CredentialEntry> entry = open_key_entry(store, service);
  if (!entry.ok()) return std::move(entry).failure();
  auto error = entry.value().delete_entry();
  if (error && error->kind != CredentialStoreErrorKind::NoEntry) return fail(kDeleteFailed + error->text());
  return {};
}

}  // namespace kavri
