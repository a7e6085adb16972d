/*
 * Answers a read from a single remembered text when both names match, and otherwise asks the
 * wrapped store and keeps what it finds. Finding text for another pair of names displaces the
 * first. Writes and deletions empty the slot before they reach the store.
 */
#include "keys/remembering_credential_store.h"

#include <utility>

namespace kavri {

std::variant<std::string, CredentialStoreError> RememberingCredentialStore::get_text(const std::string& service,
                                                                                     const std::string& account) {
  if (remembers(service, account)) return text_->bytes();
  auto found = store_.get_text(service, account);
  if (const auto* text = std::get_if<std::string>(&found)) remember(service, account, *text);
  return found;
}

std::optional<CredentialStoreError> RememberingCredentialStore::find_text(const std::string& service,
                                                                          const std::string& account,
                                                                          const Take& take) {
  if (remembers(service, account)) {
    // The result of take is ignored: a refusal here still ends the find without an error.
    take(text_->bytes(), false);
    return std::nullopt;
  }
  return store_.find_text(service, account, [&](const std::string& text, bool more) {
    // A refused text is not kept: if the first is refused and the second accepted, the second is
    // remembered.
    if (!take(text, more)) return false;
    remember(service, account, text);
    return true;
  });
}

std::optional<CredentialStoreError> RememberingCredentialStore::set_text(const std::string& service,
                                                                         const std::string& account,
                                                                         const std::string& text) {
  // Dropped whatever the names and before the outcome is known, so a failed write also makes the
  // next read ask the store.
  forget();
  return store_.set_text(service, account, text);
}

std::optional<CredentialStoreError> RememberingCredentialStore::delete_entry(const std::string& service,
                                                                             const std::string& account) {
  forget();
  return store_.delete_entry(service, account);
}

bool RememberingCredentialStore::remembers(const std::string& service, const std::string& account) const {
  // The names outlive forget(), so they count only while text_ holds a value.
  return text_.has_value() && service == service_ && account == account_;
}

void RememberingCredentialStore::remember(const std::string& service, const std::string& account,
                                          const std::string& text) {
  // This destroys the held text, so the text parameter must not refer to it.
  forget();
  service_ = service;
  account_ = account;
  text_.emplace();
  text_->bytes().reserve(text.size());
  text_->bytes().assign(text);
}

void RememberingCredentialStore::forget() { text_.reset(); }

}  // namespace kavri
