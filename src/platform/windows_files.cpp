#include "platform/windows_files.h"

#include "platform/windows_error.h"

namespace kavri {

FileNature nature_from_tag(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag)) return FileNature::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileNature::Directory;
  return FileNature::RegularFile;
}

namespace {

// One class of information about a token (TokenUser, TokenOwner): its bytes,
// or the error of the call that could not read it.
SysResult<std::vector<std::uint8_t>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  if (!GetTokenInformation(token, which, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return {{}, last_windows_error()};
  }
  if (size == 0) return {{}, windows_error(ERROR_INVALID_SECURITY_DESCR)};
  std::vector<std::uint8_t> bytes(size);
  if (!GetTokenInformation(token, which, bytes.data(), size, &size)) return {{}, last_windows_error()};
  return {std::move(bytes), {}};
}

}  // namespace

TokenIdentity::TokenIdentity(HANDLE token) {
  SysResult<std::vector<std::uint8_t>> user = token_information(token, TokenUser);
  SysResult<std::vector<std::uint8_t>> owner = token_information(token, TokenOwner);
  error_ = !user.ok() ? user.error : owner.error;
  if (!ok()) return;
  user_ = std::move(user.value);
  owner_ = std::move(owner.value);
}

ProcessIdentity TokenIdentity::identity() const {
  if (!ok()) return {};
  return {reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid,
          reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner};
}

namespace {

// Whether the owner is this process: its user, or the Administrators group
// where the token makes that group the owner of what it creates.
bool owned_by_this_process(PSID owner, const ProcessIdentity& identity) {
  if (owner == nullptr) return false;
  if (EqualSid(owner, identity.user)) return true;
  return identity.default_owner != nullptr && IsWellKnownSid(identity.default_owner, WinBuiltinAdministratorsSid) &&
         EqualSid(owner, identity.default_owner);
}

// Whether the list is the protected one with one entry: full control for the
// user, passed on to what is created inside.
bool owner_only_list(const DirectorySecurity& directory, PSID user) {
  if (!directory.protected_dacl || directory.dacl == nullptr || directory.dacl->AceCount != 1) return false;
  void* entry = nullptr;
  if (!GetAce(directory.dacl, 0, &entry)) return false;
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  return allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Header.AceFlags == kOwnerOnlyInheritance &&
         allowed->Mask == kOwnerOnlyAccess && EqualSid(const_cast<DWORD*>(&allowed->SidStart), user);
}

}  // namespace

OwnerOnlyVerdict owner_only_verdict(const DirectorySecurity& directory, const ProcessIdentity& identity) {
  if (!owned_by_this_process(directory.owner, identity)) return OwnerOnlyVerdict::ForeignOwner;
  return owner_only_list(directory, identity.user) ? OwnerOnlyVerdict::AlreadyOwnerOnly : OwnerOnlyVerdict::Rewrite;
}

}  // namespace kavri
