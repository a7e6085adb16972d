// Who besides the user can change a directory's entries, by the rule OpenSSH
// applies to the directories above a user's keys: its owner, when that is
// neither the user nor root, and whoever its group and other bits let write,
// unless the sticky bit keeps each entry to its owner. A group that only the
// user belongs to (the user's private group, which the umask 002 of Fedora's
// and RHEL's users leaves writable) lets no one else in. POSIX systems alone
// have these bits: env_posix.cpp reads them, and tests give the rule owners,
// bits and groups of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

// A directory's owner, group and mode bits, as stat(2) gives them.
struct DirectoryOwnership {
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;
};

// The user of the process: the real user id, the primary group and the name
// that the user database records.
struct Account {
  unsigned uid = 0;
  unsigned gid = 0;
  std::string name;
};

// A group's name and listed members, as the group database gives them.
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

// The group database; nullopt for a group it does not know.
using GroupLookup = std::function<std::optional<GroupEntry>(unsigned gid)>;

inline constexpr unsigned kGroupWrite = 020;
inline constexpr unsigned kOtherWrite = 002;
inline constexpr unsigned kSticky = 01000;

// Whether `group` is the user's private group: the user's primary group,
// named as the user is, with no member listed but the user.
inline bool is_private_group(unsigned group, const Account& user, const GroupLookup& groups) {
  if (group != user.gid || user.name.empty()) return false;
  std::optional<GroupEntry> entry = groups(group);
  if (!entry || entry->name != user.name) return false;
  for (const std::string& member : entry->members) {
    if (member != user.name) return false;
  }
  return true;
}

// Whether an account other than the user `uid` (or root) can move or replace
// what lies in the directory. `private_group` tells whether a group is the
// user's private group (is_private_group); it is asked only about a
// group-writable directory, so that the user database is read only then.
inline bool open_to_others(const DirectoryOwnership& directory, unsigned uid,
                           const std::function<bool(unsigned gid)>& private_group) {
  if (directory.owner != uid && directory.owner != 0) return true;
  if ((directory.mode & kSticky) != 0) return false;
  if ((directory.mode & kOtherWrite) != 0) return true;
  return (directory.mode & kGroupWrite) != 0 && !private_group(directory.group);
}

}  // namespace kavri
