// A stand-in for the part of the Security and CoreFoundation frameworks that
// the keychain store uses, so that its code builds and runs off Apple
// platforms. The test build puts this folder's parent on its include path, so
// that the store's #include <Security/Security.h> finds it; the real header
// brings CoreFoundation's declarations as well, as this one does. Written from
// the frameworks' documented behaviour: the same call names and argument
// order, statuses as signed 32-bit numbers, objects released with CFRelease,
// search results released with SecKeychainItemFreeContent.
// keychain_emulation.h controls its state.
#pragma once

#include <cstdint>

extern "C" {

typedef std::int32_t OSStatus;
typedef std::uint32_t UInt32;
typedef std::int32_t SInt32;
typedef unsigned char Boolean;
typedef long CFIndex;
typedef std::uint32_t CFStringEncoding;

typedef const void* CFTypeRef;
typedef const struct EmulatedAllocator* CFAllocatorRef;
typedef const struct EmulatedString* CFStringRef;
typedef const struct EmulatedArray* CFArrayRef;
typedef struct EmulatedKeychain* SecKeychainRef;
typedef struct EmulatedKeychainItem* SecKeychainItemRef;
typedef struct EmulatedAttributeList SecKeychainAttributeList;

typedef SInt32 SecPreferencesDomain;
enum : SecPreferencesDomain {
  kSecPreferencesDomainUser = 0,
  kSecPreferencesDomainSystem = 1,
  kSecPreferencesDomainCommon = 2,
  kSecPreferencesDomainDynamic = 3,
};

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

struct CFArrayCallBacks {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef, const void*);
  void (*release)(CFAllocatorRef, const void*);
};
// Retains each value while the array holds it.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

void CFRelease(CFTypeRef object);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
// The most bytes `length` code units can take in the encoding, without a terminator.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the string with a terminator; false when it does not fit.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);

OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain);
OSStatus SecKeychainFindGenericPassword(CFTypeRef keychain_or_array, UInt32 service_length, const char* service,
                                        UInt32 account_length, const char* account, UInt32* data_length, void** data,
                                        SecKeychainItemRef* item);
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attributes, void* data);
OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 service_length, const char* service,
                                       UInt32 account_length, const char* account, UInt32 data_length, const void* data,
                                       SecKeychainItemRef* item);
OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef item, const SecKeychainAttributeList* attributes,
                                                UInt32 data_length, const void* data);
OSStatus SecKeychainItemDelete(SecKeychainItemRef item);
// The message for a status, or null when there is none.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

}  // extern "C"
