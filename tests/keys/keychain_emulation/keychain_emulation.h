// Test control of the emulated keychains: their items, injected statuses per
// call, and the balance of created and released objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Security/Security.h>

namespace keychain_emulation {

enum class Call { CopyDomainDefault, FindGenericPassword, AddGenericPassword, ModifyAttributesAndData, ItemDelete };

struct Item {
  std::string service;
  std::string account;
  std::string data;  // raw bytes, not necessarily UTF-8
};

// Which keychain: the user domain's default one, or another one on the system.
enum class Keychain { UserDefault, Other };

// Back to empty keychains, no injected statuses, zeroed counters.
void reset();

void add_item(Keychain keychain, Item item);
const std::vector<Item>& items(Keychain keychain);

// The `nth` call (1-based, counted from now) of `call` returns `status` without effect.
void fail_call(Call call, OSStatus status, int nth = 1);
int calls(Call call);

// The domain that the last SecKeychainCopyDomainDefault asked for.
SecPreferencesDomain last_domain();

// Objects created and not yet released, and search data not yet freed.
int live_objects();
int unfreed_contents();

// The messages that SecCopyErrorMessageString knows; statuses not listed have none.
const std::map<OSStatus, std::string>& messages();

}  // namespace keychain_emulation
