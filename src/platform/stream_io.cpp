#include "platform/stream_io.h"

#include <cerrno>

namespace kavri {

SysStatus write_all(Env& env, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    SysResult<std::size_t> wrote = env.write_file(fd, bytes.data(), bytes.size());
    if (!wrote.ok()) {
      if (wrote.error == EINTR) continue;
      return {wrote.error};
    }
    bytes.remove_prefix(wrote.value);
  }
  return {};
}

SysStatus read_to_end(Env& env, int fd, std::string& out) {
  std::size_t used = out.size();
  for (;;) {
    if (out.size() - used < 4096) out.resize(out.size() < 32768 ? 65536 : out.size() * 2);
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
