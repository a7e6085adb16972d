#include "platform/file.h"

#include <fcntl.h>

#include <cerrno>

namespace kavri {

SysResult<FileHandle> open_handle(Env& env, const std::string& path, int flags, mode_t mode) {
  SysResult<int> opened = env.open_file(path, flags, mode);
  if (!opened.ok()) return {FileHandle(), opened.error};
  return {FileHandle(env, opened.value), 0};
}

SysResult<FileHandle> open_regular_file(Env& env, const std::string& path) {
  // O_NONBLOCK keeps open(2) from waiting for a FIFO's writer or a device; on
  // a regular file it changes nothing, so the reads need no other mode.
  SysResult<FileHandle> file = open_handle(env, path, O_RDONLY | O_NONBLOCK, 0);
  if (!file.ok()) return file;
  SysResult<FileKind> kind = env.file_kind(file.value.fd());
  if (!kind.ok()) return {FileHandle(), kind.error};
  if (kind.value == FileKind::Regular) return file;
  return {FileHandle(), kind.value == FileKind::Directory ? EISDIR : EINVAL};
}

SysStatus sync_directory_at(Env& env, const std::string& path) {
  SysResult<FileHandle> directory = open_handle(env, path, O_RDONLY | O_DIRECTORY, 0);
  if (!directory.ok()) return {directory.error};
  return env.sync_directory(directory.value.fd());
}

}  // namespace kavri
