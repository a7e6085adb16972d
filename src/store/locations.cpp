#include "store/locations.h"

#include "platform/env.h"
#include "platform/system_error.h"
#include "services/services.h"

namespace kavri {
namespace {

constexpr const char* kNoDataDirectory = "Unable to resolve the local application-data directory.";

// A path from the root; on Windows also one from a drive's root ("C:/", "C:\").
bool is_absolute(std::string_view path) {
  if (path.starts_with('/')) return true;
#if defined(_WIN32)
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '/' || path[2] == '\\');
#else
  return false;
#endif
}

std::string join(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base += '/';
  base += name;
  return base;
}

// The characters that part a path's names: on Windows the backslash as well,
// which the system's own folders use, and a drive's root keeps its separator.
#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
constexpr bool kDriveRoots = true;
#else
constexpr const char* kSeparators = "/";
constexpr bool kDriveRoots = false;
#endif

// The directory a path names its last entry in. "C:" names the drive's
// current directory, so the parent of "C:\Users" is "C:\" itself.
std::string parent_of(const std::string& path) {
  std::size_t end = path.find_last_not_of(kSeparators);
  if (end == std::string::npos) return {};
  std::size_t slash = path.find_last_of(kSeparators, end);
  if (slash == std::string::npos) return {};
  std::size_t keep = path.find_last_not_of(kSeparators, slash);
  if (keep == std::string::npos) return path.substr(0, 1);
  if (kDriveRoots && path[keep] == ':') return path.substr(0, keep + 2);
  return path.substr(0, keep + 1);
}

// One directory, where an existing one counts as success.
SysStatus make_one_directory(Env& env, const std::string& path) {
  SysStatus made = env.create_private_directory(path);
  if (!made.ok() && !made.is(ErrorKind::NotFound) && env.is_directory(path)) return {};
  return made;
}

// Each parent is shorter than its child, so the recursion ends at the root.
SysStatus make_directory_chain(Env& env, const std::string& path) {
  SysStatus made = make_one_directory(env, path);
  if (made.ok() || !made.is(ErrorKind::NotFound)) return made;
  std::string parent = parent_of(path);
  if (parent.empty() || parent == path) return made;
  SysStatus parent_made = make_directory_chain(env, parent);
  if (!parent_made.ok()) return parent_made;
  return make_one_directory(env, path);
}

// A HOME that is not an absolute path counts as unset: it would put the store
// under whatever directory the helper was started in.
std::optional<std::string> home_directory(Env& env) {
  std::optional<std::string> home = env.get_variable("HOME");
  if (!home || !is_absolute(*home)) home = env.password_home();
  if (!home || home->empty()) return std::nullopt;
  return home;
}

// The companion data directory under <home>/<below_home>.
Outcome<std::string> directory_under_home(Env& env, std::string_view below_home) {
  std::optional<std::string> home = home_directory(env);
  if (!home) return fail(kNoDataDirectory);
  return join(join(std::move(*home), below_home), "Kavri");
}

}  // namespace

Outcome<std::string> library_companion_directory(Env& env) {
  return directory_under_home(env, "Library/Application Support");
}

Outcome<std::string> xdg_companion_directory(Env& env) {
  std::optional<std::string> data_home = env.get_variable("XDG_DATA_HOME");
  if (data_home && is_absolute(*data_home)) return join(std::move(*data_home), "Kavri");
  return directory_under_home(env, ".local/share");
}

StoreLayout store_layout_in(std::string directory) {
  StoreLayout layout;
  layout.state = join(directory, "canonical-state-v1.enc");
  layout.staged = join(directory, "canonical-state-v1.next");
  layout.backup = join(directory, "canonical-state-v1.backup");
  layout.lock = join(directory, "companion-store.lock");
  layout.directory = std::move(directory);
  return layout;
}

Outcome<StoreLayout> resolve_store_layout(Env& env, const Services& services) {
  Outcome<std::string> directory = services.data_directory(env);
  if (!directory.ok()) return std::move(directory).failure();
  return store_layout_in(std::move(directory).value());
}

Status create_directory_chain(Env& env, const std::string& path) {
  SysStatus made = make_directory_chain(env, path);
  if (!made.ok()) return fail("Unable to create companion data directory: " + system_error_text(made.error));
  return {};
}

Status restrict_directory(Env& env, const std::string& path) {
  SysStatus changed = env.restrict_directory(path);
  if (!changed.ok()) {
    return fail("Unable to restrict companion directory permissions: " + system_error_text(changed.error));
  }
  return {};
}

Status restrict_file(Env& env, NativeFile file) {
  SysStatus changed = env.restrict_file(file);
  if (!changed.ok()) return fail("Unable to restrict companion lock permissions: " + system_error_text(changed.error));
  return {};
}

}  // namespace kavri
