#include "store/locations.h"

#include "platform/env.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "services/services.h"

namespace kavri {
namespace {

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
  std::string parent = parent_path(path);
  if (parent.empty() || parent == path) return made;
  SysStatus parent_made = make_directory_chain(env, parent);
  if (!parent_made.ok()) return parent_made;
  return make_one_directory(env, path);
}

}  // namespace

StoreLayout store_layout_in(std::string directory) {
  StoreLayout layout;
  layout.state = join_path(directory, kStateFile);
  layout.staged = join_path(directory, kStagedFile);
  layout.backup = join_path(directory, kBackupFile);
  layout.lock = join_path(directory, kLockFile);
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

Outcome<StoreDirectory> open_store_directory(Env& env, StoreLayout layout) {
  constexpr const char* kRestrictFailed = "Unable to restrict companion directory permissions: ";
  SysResult<std::string> open_above = env.ancestor_open_to_others(layout.directory);
  if (!open_above.ok()) return fail(kRestrictFailed + system_error_text(open_above.error));
  if (!open_above.value.empty()) {
    return fail(kRestrictFailed + open_above.value +
                " can be written by another account, which could put its own directory in the place of " +
                layout.directory + ".");
  }
  SysResult<FileHandle> directory = owned(env, env.open_private_directory(layout.directory));
  if (!directory.ok()) return fail(kRestrictFailed + system_error_text(directory.error));
  return StoreDirectory(std::move(directory.value), std::move(layout));
}

Status restrict_file(Env& env, NativeFile file) {
  SysStatus changed = env.restrict_file(file);
  if (!changed.ok()) return fail("Unable to restrict companion lock permissions: " + system_error_text(changed.error));
  return {};
}

}  // namespace kavri
