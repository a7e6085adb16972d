// Whose display the Linux dialog is about to show itself on.
//
// The toolkit reaches the display by its own rules, and on this machine any
// user may hold the name it tries first (an X server's abstract socket when the
// server does not listen there itself, a Wayland or X socket of a server that
// is not running). Who answered is read off the connection it made: the server
// must run as the helper's own user or as root, or the question is not shown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "platform/socket_peer.h"

namespace kavri {

// The text of one of the kernel's TCP socket tables ("/proc/net/tcp" for
// IPv4, "/proc/net/tcp6" for IPv6); nullopt when it cannot be read.
using SocketTableReader = std::function<std::optional<std::string>(bool v6)>;

// The user that owns the socket at `there` whose other end is `here`, as the
// kernel's table lists it; nullopt when the table lists no such connection.
std::optional<std::uint32_t> connection_owner(const std::string& table, const InternetEndpoint& here,
                                              const InternetEndpoint& there);

// Succeeds when the server at the other end of the display connection runs as
// `own_uid` or as root:
// - a local socket: the credential the kernel recorded for its peer;
// - TCP to this machine (a loopback address, as ssh's X11 forwarding listens):
//   the owner of the server's end of this very connection in the kernel's
//   table, since the connection carries no credential;
// - TCP to another machine: refused, no one here can say who answers there.
// Otherwise fails with "Unable to open the approval dialog: " and why, naming
// `display` (the display's name as the toolkit gives it).
Status check_display_peer(const std::string& display, const SocketPeer& peer, std::uint32_t own_uid,
                          const SocketTableReader& read_table);

// The kernel's tables, read from /proc/net.
std::optional<std::string> read_socket_table(bool v6);

}  // namespace kavri
