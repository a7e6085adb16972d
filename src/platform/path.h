// The syntax of this system's paths: which characters part a path's names and
// which paths start at a root. POSIX parts names by '/' alone; Windows by '\'
// as well, which its own folders use, and a path from a drive's root ("C:\",
// "C:/") is absolute too. Each system's file says which (path_posix.cpp,
// path_windows.cpp); the rules below are the same on every system.
#pragma once

#include <string>
#include <string_view>

namespace kavri {

struct PathSyntax {
  const char* separators;  // the characters that part a path's names
  bool drive_roots;        // "C:\" and "C:/" are roots
};

// This system's path syntax.
extern const PathSyntax kSystemPathSyntax;

// A path from the root, or from a drive's root where the system has drives.
bool is_absolute_path(std::string_view path, const PathSyntax& syntax = kSystemPathSyntax);

// `base` and `name` parted by one '/', which every system accepts.
std::string join_path(std::string base, std::string_view name);

// The directory a path names its last entry in, or "" for a name without one.
// "C:" names the drive's current directory, so the parent of "C:\Users" is
// "C:\" itself.
std::string parent_path(const std::string& path, const PathSyntax& syntax = kSystemPathSyntax);

}  // namespace kavri
