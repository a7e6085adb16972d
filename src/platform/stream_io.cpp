#include "platform/stream_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/secret_bytes.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

// Decides whether a read or write that failed with `error` is made again
// (success): at once after a signal; on a non-blocking stream that had nothing
// to give or no room, once it is ready, so that such a stream reads and writes
// as a blocking one does. Any other error, or a failed wait, ends the transfer.
SysStatus wait_to_retry(Env& env, NativeFile file, const SystemError& error, StreamReady ready) {
  if (error.kind == ErrorKind::Interrupted) return {};
  if (error.kind != ErrorKind::WouldBlock) return {error};
  SysStatus waited = env.wait_for_stream(file, ready);
  if (waited.is(ErrorKind::Interrupted)) return {};
  return waited;
}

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

SysStatus write_all(Env& env, NativeFile file, std::string_view bytes) {
  while (!bytes.empty()) {
    SysResult<std::size_t> wrote = env.write_file(file, bytes.data(), bytes.size());
    if (!wrote.ok()) {
      if (SysStatus again = wait_to_retry(env, file, wrote.error, StreamReady::Writable); !again.ok()) return again;
      continue;
    }
    // write(2) reports no bytes for a non-empty buffer only on a file that takes none.
    if (wrote.value == 0) return {error_from_errno(EIO)};
    bytes.remove_prefix(wrote.value);
  }
  return {};
}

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
    SysStatus ended = got.ok() ? SysStatus{} : wait_to_retry(env, file, got.error, StreamReady::Readable);
    if (!got.ok() && ended.ok()) continue;
    if (!ended.ok() || got.value == 0) {
      out.resize(used);
      return ended;
    }
    used += got.value;
  }
}

}  // namespace kavri
