// An in-memory credential store for tests: entries by (service, account), and
// a failure that the next calls of one operation report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "keys/credential_store.h"

namespace kavri::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<CredentialStoreError> fail_get, fail_set, fail_delete;
  int gets = 0, sets = 0, deletes = 0;

  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    ++gets;
    if (fail_get) return *fail_get;
    auto it = entries.find({service, account});
    if (it == entries.end()) return CredentialStoreError{CredentialStoreErrorKind::NoEntry, {}};
    return it->second;
  }
  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    ++sets;
    if (fail_set) return fail_set;
    entries[{service, account}] = text;
    return std::nullopt;
  }
  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override {
    ++deletes;
    if (fail_delete) return fail_delete;
    if (entries.erase({service, account}) == 0) return CredentialStoreError{CredentialStoreErrorKind::NoEntry, {}};
    return std::nullopt;
  }
};

}  // namespace kavri::testing
