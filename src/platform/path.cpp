#include "platform/path.h"

namespace kavri {

bool is_absolute_path(std::string_view path, const PathSyntax& syntax) {
  if (path.starts_with('/')) return true;
  if (!syntax.drive_roots) return false;
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

std::string join_path(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base += '/';
  base += name;
  return base;
}

std::string parent_path(const std::string& path, const PathSyntax& syntax) {
  std::size_t end = path.find_last_not_of(syntax.separators);
  if (end == std::string::npos) return {};
  std::size_t slash = path.find_last_of(syntax.separators, end);
  if (slash == std::string::npos) return {};
  std::size_t keep = path.find_last_not_of(syntax.separators, slash);
  if (keep == std::string::npos) return path.substr(0, 1);
  if (syntax.drive_roots && path[keep] == ':') return path.substr(0, keep + 2);
  return path.substr(0, keep + 1);
}

}  // namespace kavri
