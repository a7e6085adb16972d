// Every call below is one of the Security framework's keychain calls; the
// status of each is classified into a CredentialStoreError in one place.
#include "keys/keychain_store.h"

// Off Apple platforms the test build puts a stand-in for this part of the
// framework on its include path (tests/keys/keychain_emulation).
#include <Security/Security.h>
// The SecKeychain calls are the ones that address the default keychain of a
// preference domain directly; they are deprecated but remain available.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/secret_bytes.h"
#include "base/utf8.h"

namespace kavri {
namespace {

constexpr OSStatus kItemNotFound = -25300;
constexpr OSStatus kNotAvailable = -25291;
constexpr OSStatus kReadOnly = -25292;
constexpr OSStatus kNoSuchKeychain = -25294;
constexpr OSStatus kInvalidKeychain = -25295;

// Releases a CoreFoundation object on every way out.
template <class Ref>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Ref ref) : ref_(ref) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Ref get() const { return ref_; }
  Ref* out() { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

// The framework's message for a status, in UTF-8.
std::string status_text(OSStatus status) {
  Owned<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  if (message.get() != nullptr) {
    CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(message.get()), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(capacity));
    if (CFStringGetCString(message.get(), buffer.data(), capacity, kCFStringEncodingUTF8)) return buffer.data();
  }
  return "error code " + std::to_string(status);
}

CredentialStoreError classify(OSStatus status) {
  switch (status) {
    case kItemNotFound:
      return {CredentialStoreErrorKind::NoEntry, {}};
    case kNotAvailable:
    case kReadOnly:
    case kNoSuchKeychain:
    case kInvalidKeychain:
      return {CredentialStoreErrorKind::NoAccess, status_text(status)};
    default:
      return {CredentialStoreErrorKind::PlatformFailure, status_text(status)};
  }
}

UInt32 length_of(const std::string& text) { return static_cast<UInt32>(text.size()); }

// The data that a search returned, wiped and handed back to the framework.
class FoundData {
 public:
  FoundData() = default;
  FoundData(const FoundData&) = delete;
  FoundData& operator=(const FoundData&) = delete;
  ~FoundData() {
    if (data_ == nullptr) return;
    wipe_memory(data_, length_);
    SecKeychainItemFreeContent(nullptr, data_);
  }
  std::string_view view() const { return {static_cast<const char*>(data_), length_}; }
  UInt32* length() { return &length_; }
  void** data() { return &data_; }

 private:
  UInt32 length_ = 0;
  void* data_ = nullptr;
};

// One search of the default keychain for the item of (service, account).
struct Search {
  Owned<SecKeychainRef> keychain;
  OSStatus keychain_status = 0;
  OSStatus status = 0;
  FoundData data;
  Owned<SecKeychainItemRef> item;

  Search(const std::string& service, const std::string& account) {
    keychain_status = SecKeychainCopyDomainDefault(kSecPreferencesDomainUser, keychain.out());
    if (keychain_status != 0) return;
    const void* keychains[] = {keychain.get()};
    Owned<CFArrayRef> search_list(CFArrayCreate(nullptr, keychains, 1, &kCFTypeArrayCallBacks));
    status = SecKeychainFindGenericPassword(search_list.get(), length_of(service), service.data(), length_of(account),
                                            account.data(), data.length(), data.data(), item.out());
  }
};

class KeychainStore final : public CredentialStore {
 public:
  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    Search search(service, account);
    if (search.keychain_status != 0) return classify(search.keychain_status);
    if (search.status != 0) return classify(search.status);
    if (!is_valid_utf8(search.data.view())) return CredentialStoreError{CredentialStoreErrorKind::BadEncoding, {}};
    return std::string(search.data.view());
  }

  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    Search search(service, account);
    if (search.keychain_status != 0) return classify(search.keychain_status);
    OSStatus status =
        search.status == 0
            ? SecKeychainItemModifyAttributesAndData(search.item.get(), nullptr, length_of(text), text.data())
            : SecKeychainAddGenericPassword(search.keychain.get(), length_of(service), service.data(),
                                            length_of(account), account.data(), length_of(text), text.data(), nullptr);
    if (status != 0) return classify(status);
    return std::nullopt;
  }

  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override {
    Search search(service, account);
    if (search.keychain_status != 0) return classify(search.keychain_status);
    if (search.status != 0) return classify(search.status);
    if (OSStatus deleted = SecKeychainItemDelete(search.item.get()); deleted != 0) return classify(deleted);
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_keychain_store() { return std::make_unique<KeychainStore>(); }

}  // namespace kavri
