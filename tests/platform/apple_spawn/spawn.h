// A stand-in for the one part of Apple's <spawn.h> that glibc's lacks:
// POSIX_SPAWN_CLOEXEC_DEFAULT, with which posix_spawn closes in the child every
// descriptor that no file action names (posix_spawnattr_setflags(3) of
// macOS). The helper's Apple launcher (platform/child_launch_spawn.cpp) is
// built against it here; the rest is glibc's own posix_spawn.
#pragma once
// Marked a system header, as the one it extends is, for #include_next.
#pragma GCC system_header

#include_next <spawn.h>

#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

#ifdef __cplusplus
extern "C" {
#endif

// The flags as Apple takes them; glibc's own refuses a flag it does not know.
int kavri_apple_posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags);
// posix_spawn, closing the descriptors the file actions do not name when the
// attributes say so.
int kavri_apple_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

#ifdef __cplusplus
}
#endif

#define posix_spawnattr_setflags kavri_apple_posix_spawnattr_setflags
#define posix_spawn kavri_apple_posix_spawn
