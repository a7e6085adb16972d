// Who is at the other end of a connected socket, and the few calls the Linux
// dialog makes on the display connection that its toolkit opened: each the one
// wrapper of its system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kavri {

// One end of a TCP connection: the address as its 16 bytes (an IPv4 address
// in the first four, `v6` false) and the port.
struct InternetEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// A connected stream socket as its owner sees it.
struct SocketPeer {
  enum class Family : std::uint8_t { Local, Internet, Other };
  Family family = Family::Other;
  // Local: the user of the process at the other end, when the system says.
  std::optional<std::uint32_t> uid;
  // Internet: this end and the other.
  InternetEndpoint here, there;
};

// The socket's family and its other end (SO_PEERCRED, getsockname,
// getpeername).
SysResult<SocketPeer> socket_peer(int fd);

// The effective user of this process.
std::uint32_t effective_uid();

// The descriptors of this process that are sockets, in ascending order.
std::vector<int> socket_descriptors();

// Ends both directions of a socket: a call waiting on it sees the end.
void shut_down_socket(int fd);

// A text file read whole (the kernel's socket tables); nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

// Sets or (nullopt) removes a variable of this process's environment.
void set_process_variable(const char* name, const std::optional<std::string>& value);

}  // namespace kavri
