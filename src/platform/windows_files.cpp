#include "platform/windows_files.h"

namespace kavri {

FileNature nature_from_tag(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag)) return FileNature::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileNature::Directory;
  return FileNature::RegularFile;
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
