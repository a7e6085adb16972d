// A credential-store backend under test, with direct access to its items so
// that tests can plant data the helper would never write and inspect what it
// did write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keys/credential_store.h"
#include "platform/env.h"
#include "platform/system_error.h"

namespace kavri::testing {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual CredentialStore& store() = 0;
  // Adds an item of (service, the key's account) holding exactly `data`.
  virtual void plant(const std::string& service, const std::string& data) = 0;
  // The data of every item of (service, the key's account).
  virtual std::vector<std::string> stored(const std::string& service) = 0;
  // A store of the same items whose next removal of a found item the platform
  // refuses, and the text of the error it reports for that.
  struct Refusing {
    CredentialStore& store;
    std::string error;
  };
  virtual Refusing refuse_next_removal() = 0;
};

std::unique_ptr<Backend> make_keychain_backend();
std::unique_ptr<Backend> make_secret_service_backend();
std::unique_ptr<Backend> make_credential_manager_backend();

// A service name that no other test, process or user item shares.
std::string unique_service_name();

// The real environment, when asked with a failing random source, and beside
// it the backend's store.
class BackendEnv final : public EnvWrapper {
 public:
  explicit BackendEnv(CredentialStore& store) : EnvWrapper(default_env()), store_(store) {}
  CredentialStore& store() { return store_; }
  SysStatus secure_random(std::uint8_t* out, std::size_t size) override {
    if (random_error != 0) return {error_from_errno(random_error)};
    return EnvWrapper::secure_random(out, size);
  }
  int random_error = 0;

 private:
  CredentialStore& store_;
};

}  // namespace kavri::testing
