// Whether something listens on a stream socket: connect, then close at once.
// PosixEnv's probe calls (env.h) are these.
#pragma once

#include <cstdint>
#include <string>

namespace kavri {

// 0, or the errno of the socket or the connection that failed. A path that
// starts with a NUL names a socket in Linux's abstract namespace.
int probe_unix_socket(const std::string& path);

// 0 once one of the addresses `host` resolves to accepts a TCP connection on
// `port`, else the errno of the last attempt; EHOSTUNREACH for a name that
// resolves to no address, EAGAIN when the resolver asks to try again later.
int probe_tcp_socket(const std::string& host, std::uint16_t port);

}  // namespace kavri
