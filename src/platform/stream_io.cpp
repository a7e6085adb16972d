#include "platform/stream_io.h"

#include <algorithm>
#include <cerrno>

namespace kavri {

SysStatus write_all(Env& env, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    SysResult<std::size_t> wrote = env.write_file(fd, bytes.data(), bytes.size());
    if (!wrote.ok()) {
      if (wrote.error == EINTR) continue;
      return {wrote.error};
    }
    // write(2) reports no bytes for a non-empty buffer only on a file that takes none.
    if (wrote.value == 0) return {EIO};
    bytes.remove_prefix(wrote.value);
  }
  return {};
}

SysStatus read_to_end(Env& env, int fd, std::string& out, std::size_t spare) {
  std::size_t used = out.size();
  // A regular file's size sets the first allocation, at least one byte more so
  // that the read which finds the end needs no larger buffer: the file is read
  // in one piece.
  SysResult<std::uint64_t> size = env.file_size(fd);
  if (size.ok() && size.value > 0) {
    const std::size_t wanted = used + static_cast<std::size_t>(size.value) + std::max<std::size_t>(spare, 1);
    out.reserve(wanted);
    env.prefer_huge_pages(out.data() + used, out.capacity() - used);
    out.resize(wanted);
  }
  for (;;) {
    if (out.size() - used == 0) out.resize(out.size() < 32768 ? 65536 : out.size() * 2);
    SysResult<std::size_t> got = env.read_file(fd, out.data() + used, out.size() - used);
    if (!got.ok() && got.error == EINTR) continue;
    if (!got.ok() || got.value == 0) {
      out.resize(used);
      return {got.error};
    }
    used += got.value;
  }
}

}  // namespace kavri
