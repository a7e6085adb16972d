// The rules by which the Env of Windows reads what it finds: what an open file
// is, who the process is, and whether a directory's security is already
// owner-only and whose it is. Kept apart from the Env so that tests can give
// them tags, tokens and descriptors of their own, which Wine cannot make.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/env.h"

namespace kavri {

enum class FileNature : std::uint8_t { RegularFile, Directory, Link, Device };

// What a file on a disk is, from its attributes and reparse tag
// (FILE_ATTRIBUTE_TAG_INFO). Only a name surrogate (a symbolic link, a
// junction, a mount point) leads elsewhere and counts as a link; every other
// reparse point (a file the system compressed, deduplicated or left to a
// cloud provider) is the file or directory it stands for.
FileNature nature_from_tag(DWORD attributes, DWORD reparse_tag);

// A directory's owner and access list, as GetSecurityInfo reads them.
struct DirectorySecurity {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  bool protected_dacl = false;  // SE_DACL_PROTECTED
};

// Who this process is: the user of its token, and the owner it gives what it
// creates (an elevated administrator's is the Administrators group).
struct ProcessIdentity {
  PSID user = nullptr;
  PSID default_owner = nullptr;
};

// The identity a token gives (TOKEN_QUERY access), or the error of the call
// that could not read it: without its user no owner-only list can be made,
// and that is an error, never a list that restricts nothing.
class TokenIdentity {
 public:
  explicit TokenIdentity(HANDLE token);
  explicit TokenIdentity(SystemError error) : error_(error) {}
  const SystemError& error() const { return error_; }
  bool ok() const { return error_.kind == ErrorKind::None; }
  // Empty unless ok().
  ProcessIdentity identity() const;

 private:
  std::vector<std::uint8_t> user_, owner_;
  SystemError error_;
};

enum class OwnerOnlyVerdict : std::uint8_t {
  AlreadyOwnerOnly,  // ours, and its list is the protected one-entry list already
  Rewrite,           // ours, with some other list
  ForeignOwner,      // another account's, whatever its list grants
};

OwnerOnlyVerdict owner_only_verdict(const DirectorySecurity& directory, const ProcessIdentity& identity);

// The access mask and entry flags of the one entry of an owner-only list.
inline constexpr DWORD kOwnerOnlyAccess = FILE_ALL_ACCESS;
inline constexpr BYTE kOwnerOnlyInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

}  // namespace kavri
