// An in-memory credential store for tests: entries by (service, account), and
// a failure that the next calls of one operation report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keys/credential_store.h"

namespace kavri::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<CredentialStoreError> fail_get, fail_set, fail_delete;
  int gets = 0, sets = 0, deletes = 0;
  // Texts of further entries of every name, offered before the entry's own,
  // as a store that holds several items answering to one name may.
  std::vector<std::string> offered_first;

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
  std::optional<CredentialStoreError> find_text(const std::string& service, const std::string& account,
                                                const Take& take) override {
    if (offered_first.empty()) return CredentialStore::find_text(service, account, take);
    ++gets;
    if (fail_get) return fail_get;
    std::vector<std::string> offered = offered_first;
    if (auto it = entries.find({service, account}); it != entries.end()) offered.push_back(it->second);
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (take(offered[i], i + 1 < offered.size())) break;
    }
    return std::nullopt;
  }
};

}  // namespace kavri::testing
