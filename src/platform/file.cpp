#include "platform/file.h"

#include <cerrno>

namespace kavri {

SysResult<FileHandle> open_handle(Env& env, const std::string& path, int flags, mode_t mode) {
  SysResult<int> opened = env.open_file(path, flags, mode);
  if (!opened.ok()) return {FileHandle(), opened.error};
  return {FileHandle(env, opened.value), 0};
}

SysStatus read_to_end(Env& env, int fd, std::string& out) {
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::size_t used = out.size();
  // One byte beyond a regular file's size, so the read that finds its end needs no more room.
  SysResult<std::uint64_t> size = env.file_size(fd);
  std::size_t wanted = size.ok() && size.value > 0 ? static_cast<std::size_t>(size.value) + 1 : kFirstChunk;
  out.resize(used + wanted);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    SysResult<std::size_t> got = env.read_file(fd, out.data() + used, out.size() - used);
    if (!got.ok() && got.error == EINTR) continue;
    if (!got.ok() || got.value == 0) {
      out.resize(used);
      return SysStatus{got.error};
    }
    used += got.value;
  }
}

SysStatus write_all(Env& env, int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    SysResult<std::size_t> wrote = env.write_file(fd, next, size);
    if (!wrote.ok() && wrote.error == EINTR) continue;
    if (!wrote.ok()) return SysStatus{wrote.error};
    // write(2) never reports zero bytes for a non-empty buffer on a file that can take them.
    if (wrote.value == 0) return SysStatus{EIO};
    next += wrote.value;
    size -= wrote.value;
  }
  return {};
}

}  // namespace kavri
