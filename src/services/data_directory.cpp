#include "services/data_directory.h"

#include <optional>

#include "platform/env.h"
#include "platform/path.h"

namespace kavri {
namespace {

// A HOME that is not an absolute path counts as unset: it would put the store
// under whatever directory the helper was started in.
std::optional<std::string> home_directory(Env& env) {
  std::optional<std::string> home = env.get_variable("HOME");
  if (!home || !is_absolute_path(*home)) home = env.password_home();
  if (!home || home->empty()) return std::nullopt;
  return home;
}

// The companion data directory under <home>/<below_home>.
Outcome<std::string> directory_under_home(Env& env, std::string_view below_home) {
  std::optional<std::string> home = home_directory(env);
  if (!home) return fail(kNoDataDirectory);
  return join_path(join_path(std::move(*home), below_home), "Kavri");
}

}  // namespace

Outcome<std::string> library_companion_directory(Env& env) {
  return directory_under_home(env, "Library/Application Support");
}

Outcome<std::string> xdg_companion_directory(Env& env) {
  std::optional<std::string> data_home = env.get_variable("XDG_DATA_HOME");
  if (data_home && is_absolute_path(*data_home)) return join_path(std::move(*data_home), "Kavri");
  return directory_under_home(env, ".local/share");
}

}  // namespace kavri
