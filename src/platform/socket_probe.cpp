#include "platform/socket_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/owned_fd.h"

namespace kavri {
namespace {

// socket(2), closed on exec where the system offers it in the one call.
int open_stream_socket(int family, int protocol) {
  int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
  type |= SOCK_CLOEXEC;
#endif
  return ::socket(family, type, protocol);
}

// connect(2) on a new socket, closed again at once. The helper installs no
// signal handler, so the call is never interrupted.
int connect_once(int family, int protocol, const sockaddr* address, socklen_t length) {
  OwnedFd probe(open_stream_socket(family, protocol));
  if (!probe.valid()) return errno;
  return ::connect(probe.get(), address, length) == 0 ? 0 : errno;
}

// getaddrinfo(3)'s failures in errno's terms.
int resolver_error(int code) {
  if (code == EAI_SYSTEM) return errno;
  if (code == EAI_AGAIN) return EAGAIN;
  if (code == EAI_MEMORY) return ENOMEM;
  return EHOSTUNREACH;
}

}  // namespace

int probe_unix_socket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty()) return ENOENT;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A name in the abstract namespace is exactly its bytes; a path ends at its NUL.
  std::size_t length = offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1);
  return connect_once(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length));
}

int probe_tcp_socket(const std::string& host, std::uint16_t port) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) return resolver_error(code);
  int error = EHOSTUNREACH;
  for (const addrinfo* entry = found; entry != nullptr && error != 0; entry = entry->ai_next) {
    error = connect_once(entry->ai_family, entry->ai_protocol, entry->ai_addr, entry->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace kavri
