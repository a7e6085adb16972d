#include "platform/stream_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/secret_bytes.h"
#include "platform/system_error.h"

namespace kavri {

SysStatus write_all(Env& env, NativeFile file, std::string_view bytes) {
  while (!bytes.empty()) {
    SysResult<std::size_t> wrote = env.write_file(file, bytes.data(), bytes.size());
    if (!wrote.ok()) {
      if (wrote.is(ErrorKind::Interrupted)) continue;
      return {wrote.error};
    }
    // write(2) reports no bytes for a non-empty buffer only on a file that takes none.
    if (wrote.value == 0) return {error_from_errno(EIO)};
    bytes.remove_prefix(wrote.value);
  }
  return {};
}

namespace {

// Makes `out` `size` bytes long, keeping its first `used` bytes. A larger
// buffer is taken whole before the old one is wiped and given back, so no copy
// of what was read stays behind; NoMemory when it cannot be had.
SysStatus grow(Env& env, std::string& out, std::size_t used, std::size_t size) noexcept {
  if (size > out.capacity()) {
    out.resize(used);  // only what was read is carried over
    if (!reserve_wiping(out, size)) return {error_from_errno(ENOMEM)};
    env.prefer_huge_pages(out.data() + used, out.capacity() - used);
  }
  out.resize(size);  // within the capacity: no allocation
  return {};
}

// The size a read buffer grows to when it is full.
std::size_t grown_size(std::size_t size) {
  if (size < 32768) return 65536;
  return size > SIZE_MAX / 2 ? SIZE_MAX : size * 2;
}

}  // namespace

SysStatus read_to_end(Env& env, NativeFile file, std::string& out, std::size_t spare) {
  std::size_t used = out.size();
  // A regular file's size sets the first allocation, at least one byte more so
  // that the read which finds the end needs no larger buffer: the file is read
  // in one piece.
  SysResult<std::uint64_t> size = env.file_size(file);
  if (size.ok() && size.value > 0) {
    const std::size_t room = std::max<std::size_t>(spare, 1);
    if (size.value > SIZE_MAX - used - room) return {error_from_errno(ENOMEM)};
    if (SysStatus grown = grow(env, out, used, used + static_cast<std::size_t>(size.value) + room); !grown.ok()) {
      out.resize(used);
      return grown;
    }
  }
  for (;;) {
    if (out.size() - used == 0) {
      if (SysStatus grown = grow(env, out, used, grown_size(out.size())); !grown.ok()) {
        out.resize(used);
        return grown;
      }
    }
    SysResult<std::size_t> got = env.read_file(file, out.data() + used, out.size() - used);
    if (got.is(ErrorKind::Interrupted)) continue;
    if (!got.ok() || got.value == 0) {
      out.resize(used);
      return {got.error};
    }
    used += got.value;
  }
}

}  // namespace kavri
