#include "backend.h"
#include "keychain_emulation/keychain_emulation.h"
#include "keys/keychain_store.h"
#include "keys/master_key.h"

namespace kavri::testing {
namespace {

class KeychainBackend final : public Backend {
 public:
  KeychainBackend() { keychain_emulation::reset(); }
  CredentialStore& store() override { return *store_; }
  void plant(const std::string& service, const std::string& data) override {
    keychain_emulation::add_item(keychain_emulation::Keychain::UserDefault, {service, kMasterKeyAccount, data});
  }
  std::vector<std::string> stored(const std::string& service) override {
    std::vector<std::string> found;
    for (const auto& item : keychain_emulation::items(keychain_emulation::Keychain::UserDefault)) {
      if (item.service == service && item.account == kMasterKeyAccount) found.push_back(item.data);
    }
    return found;
  }
  Refusing refuse_next_removal() override {
    // errSecAuthFailed: the user did not allow the change.
    keychain_emulation::fail_call(keychain_emulation::Call::ItemDelete, -25293);
    return {*store_, "Platform secure storage failure: " + keychain_emulation::messages().at(-25293)};
  }

 private:
  std::unique_ptr<CredentialStore> store_ = make_keychain_store();
};

}  // namespace

std::unique_ptr<Backend> make_keychain_backend() { return std::make_unique<KeychainBackend>(); }

}  // namespace kavri::testing
