// posix_spawn, on Apple: one call that reports a failed exec as its own
// result, with every descriptor the file actions do not name closed in the
// child (POSIX_SPAWN_CLOEXEC_DEFAULT). Off Apple the tests build this file
// against a stand-in for that flag (tests/platform/apple_spawn).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/child_launch.h"

extern char** environ;

namespace kavri {

namespace {

// A posix_spawn attribute or file-action object, destroyed once it was made.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (ready_) Destroy(&object_);
  }
  int init() {
    int error = Init(&object_);
    ready_ = error == 0;
    return error;
  }
  T* get() { return &object_; }

 private:
  T object_;
  bool ready_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// No signal blocked, every signal at its default disposition, and no
// descriptor but those the file actions name.
int set_attributes(SpawnAttributes& attributes) {
  sigset_t signals;
  sigfillset(&signals);
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &signals)) return error;
  sigemptyset(&signals);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &signals)) return error;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT;
  return posix_spawnattr_setflags(attributes.get(), flags);
}

int plan_streams(const ChildLaunch& launch, FileActions& actions) {
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    int source = launch.streams[target];
    int error = source >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), source, target)
                            : posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                               target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

int launch_child(const ChildLaunch& launch, ChildLaunch::Started& started) {
  FileActions actions;
  SpawnAttributes attributes;
  if (int error = actions.init()) return error;
  if (int error = attributes.init()) return error;
  if (int error = set_attributes(attributes)) return error;
  if (int error = plan_streams(launch, actions)) return error;
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, launch.path, actions.get(), attributes.get(), launch.argv, environ)) return error;
  started.pid = pid;
  return 0;
}

}  // namespace kavri
