#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <filesystem>

#include "file_probes.h"
#include "platform/owned_handle.h"

namespace kavri::testing {
namespace {

// Whether `entry` grants full control to the user of this process alone.
bool grants_the_process_user_alone(const ACCESS_ALLOWED_ACE& entry) {
  if (entry.Header.AceType != ACCESS_ALLOWED_ACE_TYPE || entry.Mask != FILE_ALL_ACCESS) return false;
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  alignas(TOKEN_USER) char user[256];
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size) &&
         EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, const_cast<DWORD*>(&entry.SidStart));
}

}  // namespace

int mode_of(const std::string& path) {
  std::wstring name = std::filesystem::path(path).wstring();
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  void* entry = nullptr;
  bool owner_only = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) &&
                    acl != nullptr && acl->AceCount == 1 && GetAce(acl, 0, &entry) &&
                    grants_the_process_user_alone(*static_cast<ACCESS_ALLOWED_ACE*>(entry));
  LocalFree(descriptor);
  if (!owner_only) return 0;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0700 : 0600;
}

bool modes_readable() {
  static const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !under_wine;
}

bool another_could_lock(const std::string& path) {
  OwnedHandle other(CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  if (!other.valid()) std::abort();
  OVERLAPPED whole{};
  bool locked =
      LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
  if (!locked && GetLastError() != ERROR_LOCK_VIOLATION) std::abort();
  return locked;
}

}  // namespace kavri::testing
