#include "keychain_emulation.h"

#include <cstdlib>
#include <cstring>
#include <vector>

struct EmulatedObject {
  virtual ~EmulatedObject() = default;
  int references = 1;
};
struct EmulatedString : EmulatedObject {
  std::string utf8;
};
struct EmulatedArray : EmulatedObject {
  std::vector<const void*> values;
};
struct EmulatedKeychain : EmulatedObject {
  keychain_emulation::Keychain which = keychain_emulation::Keychain::UserDefault;
};
struct EmulatedKeychainItem : EmulatedObject {
  keychain_emulation::Keychain keychain = keychain_emulation::Keychain::UserDefault;
  std::size_t index = 0;
};

namespace keychain_emulation {
namespace {

constexpr OSStatus kItemNotFound = -25300;
constexpr OSStatus kDuplicateItem = -25299;
constexpr OSStatus kParam = -50;

struct Injected {
  OSStatus status;
  int at_call;
};

struct State {
  std::map<Keychain, std::vector<Item>> keychains;
  std::map<Call, int> calls;
  std::multimap<Call, Injected> failures;
  SecPreferencesDomain domain = -1;
  int live_objects = 0;
  int unfreed_contents = 0;
};

State& state() {
  static State s;
  return s;
}

// Counts the call; the injected status for this call, or 0.
OSStatus enter(Call call) {
  int n = ++state().calls[call];
  auto [first, last] = state().failures.equal_range(call);
  for (auto it = first; it != last; ++it) {
    if (it->second.at_call == n) return it->second.status;
  }
  return 0;
}

template <class T>
T* make() {
  ++state().live_objects;
  return new T();
}

EmulatedObject* object_of(const void* ref) { return static_cast<EmulatedObject*>(const_cast<void*>(ref)); }

void retain(const void* ref) { ++object_of(ref)->references; }

std::string text_of(UInt32 length, const void* data) {
  return length == 0 ? std::string() : std::string(static_cast<const char*>(data), length);
}

// The keychains that a search covers: one keychain, or each in an array.
std::vector<Keychain> search_list(CFTypeRef keychain_or_array) {
  std::vector<Keychain> list;
  EmulatedObject* object = object_of(keychain_or_array);
  if (auto* one = dynamic_cast<EmulatedKeychain*>(object)) list.push_back(one->which);
  if (auto* many = dynamic_cast<EmulatedArray*>(object)) {
    for (const void* value : many->values) {
      if (auto* keychain = dynamic_cast<EmulatedKeychain*>(object_of(value))) list.push_back(keychain->which);
    }
  }
  return list;
}

const void* retain_value(CFAllocatorRef, const void* value) {
  retain(value);
  return value;
}
void release_value(CFAllocatorRef, const void* value) { CFRelease(value); }

Item* item_at(const EmulatedKeychainItem* ref) {
  auto& list = state().keychains[ref->keychain];
  return ref->index < list.size() ? &list[ref->index] : nullptr;
}

}  // namespace

void reset() { state() = State{}; }
void add_item(Keychain keychain, Item item) { state().keychains[keychain].push_back(std::move(item)); }
const std::vector<Item>& items(Keychain keychain) { return state().keychains[keychain]; }
void fail_call(Call call, OSStatus status, int nth) {
  state().failures.insert({call, Injected{status, state().calls[call] + nth}});
}
int calls(Call call) { return state().calls[call]; }
SecPreferencesDomain last_domain() { return state().domain; }
int live_objects() { return state().live_objects; }
int unfreed_contents() { return state().unfreed_contents; }

const std::map<OSStatus, std::string>& messages() {
  static const std::map<OSStatus, std::string> table = {
      {-25291, "No keychain is available. You may need to restart your computer."},
      {-25292, "This keychain cannot be modified."},
      {-25293, "The user name or passphrase you entered is not correct."},
      {-25294, "The specified keychain could not be found."},
      {-25295, "The specified keychain is not a valid keychain file."},
      {-25299, "The specified item already exists in the keychain."},
      {-25300, "The specified item could not be found in the keychain."},
      {-25308, "User interaction is not allowed."},
      {-128, "The user canceled the operation \u2018Keychain\u2019 \u2014 \U0001F511."},
  };
  return table;
}

}  // namespace keychain_emulation

using namespace keychain_emulation;

extern "C" {

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_value, release_value};

void CFRelease(CFTypeRef ref) {
  if (ref == nullptr) std::abort();  // as on Apple platforms
  EmulatedObject* object = object_of(ref);
  if (--object->references > 0) return;
  if (auto* array = dynamic_cast<EmulatedArray*>(object)) {
    for (const void* value : array->values) CFRelease(value);
  }
  --state().live_objects;
  delete object;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* callbacks) {
  auto* array = make<EmulatedArray>();
  for (CFIndex i = 0; i < count; ++i) {
    // Only the CFType callbacks keep the values alive; the others are not emulated.
    if (callbacks != &kCFTypeArrayCallBacks) std::abort();
    retain(values[i]);
    array->values.push_back(values[i]);
  }
  return array;
}

CFIndex CFStringGetLength(CFStringRef string) {
  CFIndex units = 0;
  for (unsigned char c : string->utf8) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) return false;
  if (static_cast<std::size_t>(size) < string->utf8.size() + 1) return false;
  std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
  return true;
}

OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain) {
  if (OSStatus injected = enter(Call::CopyDomainDefault)) return injected;
  state().domain = domain;
  if (keychain == nullptr) return kParam;
  auto* made = make<EmulatedKeychain>();
  made->which = domain == kSecPreferencesDomainUser ? Keychain::UserDefault : Keychain::Other;
  *keychain = made;
  return 0;
}

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychain_or_array, UInt32 service_length, const char* service,
                                        UInt32 account_length, const char* account, UInt32* data_length, void** data,
                                        SecKeychainItemRef* item) {
  if (OSStatus injected = enter(Call::FindGenericPassword)) return injected;
  // A null search list means every keychain of the user; the store never asks for that.
  std::vector<Keychain> list = keychain_or_array == nullptr
                                   ? std::vector<Keychain>{Keychain::UserDefault, Keychain::Other}
                                   : search_list(keychain_or_array);
  std::string wanted_service = text_of(service_length, service), wanted_account = text_of(account_length, account);
  for (Keychain which : list) {
    auto& found = state().keychains[which];
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].service != wanted_service || found[i].account != wanted_account) continue;
      if (data != nullptr) {
        *data = std::malloc(found[i].data.size() + 1);
        std::memcpy(*data, found[i].data.data(), found[i].data.size());
        ++state().unfreed_contents;
      }
      if (data_length != nullptr) *data_length = static_cast<UInt32>(found[i].data.size());
      if (item != nullptr) {
        auto* ref = make<EmulatedKeychainItem>();
        ref->keychain = which;
        ref->index = i;
        *item = ref;
      }
      return 0;
    }
  }
  return kItemNotFound;
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList*, void* data) {
  if (data != nullptr) {
    std::free(data);
    --state().unfreed_contents;
  }
  return 0;
}

OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 service_length, const char* service,
                                       UInt32 account_length, const char* account, UInt32 data_length, const void* data,
                                       SecKeychainItemRef* item) {
  if (OSStatus injected = enter(Call::AddGenericPassword)) return injected;
  if (keychain == nullptr) return kParam;
  Item added{text_of(service_length, service), text_of(account_length, account), text_of(data_length, data)};
  auto& list = state().keychains[keychain->which];
  for (const Item& existing : list) {
    if (existing.service == added.service && existing.account == added.account) return kDuplicateItem;
  }
  list.push_back(std::move(added));
  if (item != nullptr) {
    auto* ref = make<EmulatedKeychainItem>();
    ref->keychain = keychain->which;
    ref->index = list.size() - 1;
    *item = ref;
  }
  return 0;
}

OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef item, const SecKeychainAttributeList* attributes,
                                                UInt32 data_length, const void* data) {
  if (OSStatus injected = enter(Call::ModifyAttributesAndData)) return injected;
  Item* target = item == nullptr ? nullptr : item_at(item);
  if (target == nullptr || attributes != nullptr) return kParam;
  target->data = text_of(data_length, data);
  return 0;
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef item) {
  if (OSStatus injected = enter(Call::ItemDelete)) return injected;
  if (item == nullptr || item_at(item) == nullptr) return kItemNotFound;
  auto& list = state().keychains[item->keychain];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(item->index));
  return 0;
}

CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
  auto found = messages().find(status);
  if (found == messages().end()) return nullptr;
  auto* string = make<EmulatedString>();
  string->utf8 = found->second;
  return string;
}

}  // extern "C"
