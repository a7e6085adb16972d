#include "platform/socket_peer.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/open_descriptors.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

std::optional<InternetEndpoint> internet_endpoint(const sockaddr_storage& address) {
  InternetEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.address.data(), &in.sin_addr, sizeof in.sin_addr);
    endpoint.port = ntohs(in.sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.v6 = true;
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    endpoint.port = ntohs(in6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

}  // namespace

SysResult<SocketPeer> socket_peer(int fd) {
  SocketPeer peer;
  sockaddr_storage here = {};
  socklen_t length = sizeof here;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &length) != 0) return {{}, error_from_errno(errno)};
  if (here.ss_family == AF_UNIX) {
    peer.family = SocketPeer::Family::Local;
#if defined(SO_PEERCRED)
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {{}, error_from_errno(errno)};
    // A peer the system knows nothing of (a socket pair's end passed on) shows as uid -1.
    if (credentials.uid != static_cast<uid_t>(-1)) peer.uid = credentials.uid;
#endif
    return {peer, {}};
  }
  std::optional<InternetEndpoint> this_end = internet_endpoint(here);
  if (!this_end) return {peer, {}};
  sockaddr_storage there = {};
  length = sizeof there;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &length) != 0) return {{}, error_from_errno(errno)};
  std::optional<InternetEndpoint> other_end = internet_endpoint(there);
  if (!other_end) return {peer, {}};
  peer.family = SocketPeer::Family::Internet;
  peer.here = *this_end;
  peer.there = *other_end;
  return {peer, {}};
}

std::uint32_t effective_uid() { return ::geteuid(); }

std::vector<int> socket_descriptors() {
  std::vector<int> sockets;
  for (int fd : open_descriptors()) {
    struct stat status = {};
    if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) sockets.push_back(fd);
  }
  return sockets;
}

void shut_down_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void set_process_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    (void)::setenv(name, value->c_str(), 1);
  } else {
    (void)::unsetenv(name);
  }
}

}  // namespace kavri
