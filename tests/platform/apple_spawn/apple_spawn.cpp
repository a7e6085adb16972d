// The stand-in's two calls over glibc's posix_spawn (see spawn.h here).
#include <spawn.h>
#include <unistd.h>

#include <mutex>
#include <set>

#undef posix_spawnattr_setflags
#undef posix_spawn

namespace {

std::mutex g_mutex;
// The attribute objects given POSIX_SPAWN_CLOEXEC_DEFAULT.
std::set<const posix_spawnattr_t*> g_close_by_default;

}  // namespace

extern "C" int kavri_apple_posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if ((flags & POSIX_SPAWN_CLOEXEC_DEFAULT) != 0) {
      g_close_by_default.insert(attributes);
    } else {
      g_close_by_default.erase(attributes);
    }
  }
  return posix_spawnattr_setflags(attributes, static_cast<short>(flags & ~POSIX_SPAWN_CLOEXEC_DEFAULT));
}

extern "C" int kavri_apple_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  bool close_by_default = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    close_by_default = attributes != nullptr && g_close_by_default.count(attributes) != 0;
  }
  if (close_by_default && actions != nullptr) {
    // The helper's file actions name the three standard streams alone; the
    // last action then closes everything above them, as Apple's flag would.
    auto* own = const_cast<posix_spawn_file_actions_t*>(actions);
    if (int error = posix_spawn_file_actions_addclosefrom_np(own, STDERR_FILENO + 1)) return error;
  }
  return posix_spawn(pid, path, actions, attributes, argv, envp);
}
