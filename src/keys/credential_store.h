// The client of the operating system's credential store: one entry, named by
// a service and an account, holding a text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kavri {

enum class CredentialStoreErrorKind {
  NoEntry,           // no item matches the service and account
  NoAccess,          // the store is unavailable, read-only, missing or locked
  PlatformFailure,   // any other failure of the platform
  BadEncoding,       // the item's data is not UTF-8
  InvalidAttribute,  // the service name is empty
};

struct CredentialStoreError {
  CredentialStoreErrorKind kind;
  std::string detail;  // the platform's own text, for NoAccess and PlatformFailure

  // The text that the helper's messages embed after their own prefix.
  std::string text() const;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's data.
  virtual std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                                   const std::string& account) = 0;
  // Replaces the entry's data, or adds the entry.
  virtual std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                                       const std::string& text) = 0;
  // Removes the entry; NoEntry when there is none, and the platform's failure
  // when the entry was found but its removal refused.
  virtual std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) = 0;

  // Offers the data of every entry that answers to the names, the store's
  // preferred first, to `take` until it takes one; `more` tells whether
  // another follows. The entry taken (or, when none is, the first) is the one
  // that this store's later set_text and delete_entry work on. NoEntry when
  // there is none. A store that holds one entry per name offers just that one.
  using Take = std::function<bool(const std::string& text, bool more)>;
  virtual std::optional<CredentialStoreError> find_text(const std::string& service, const std::string& account,
                                                        const Take& take);
};

// One entry of a store, named by a service and an account. Opening it only
// checks the names: it makes no platform call and holds nothing open.
class CredentialEntry {
 public:
  static std::variant<CredentialEntry, CredentialStoreError> open(CredentialStore& store, std::string service,
                                                                  std::string account);

  std::variant<std::string, CredentialStoreError> get_text() { return store_->get_text(service_, account_); }
  std::optional<CredentialStoreError> find_text(const CredentialStore::Take& take) {
    return store_->find_text(service_, account_, take);
  }
  std::optional<CredentialStoreError> set_text(const std::string& text) {
    return store_->set_text(service_, account_, text);
  }
  std::optional<CredentialStoreError> delete_entry() { return store_->delete_entry(service_, account_); }

 private:
  CredentialEntry(CredentialStore& store, std::string service, std::string account)
      : store_(&store), service_(std::move(service)), account_(std::move(account)) {}

  CredentialStore* store_;
  std::string service_;
  std::string account_;
};

}  // namespace kavri
