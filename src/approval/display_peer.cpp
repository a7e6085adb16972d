#include "approval/display_peer.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "base/utf8.h"

namespace kavri {
namespace {

constexpr char kCannot[] = "Unable to open the approval dialog: ";

// An endpoint as the kernel's table writes it: the address as 32-bit words in
// this machine's byte order, each in eight hex digits, a colon, the port in four.
std::string table_form(const InternetEndpoint& endpoint) {
  std::string text;
  char word[9];
  for (std::size_t offset = 0; offset < (endpoint.v6 ? 16u : 4u); offset += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, endpoint.address.data() + offset, sizeof value);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(value));
    text += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(endpoint.port));
  return text + ":" + port;
}

// The address in the usual notation, for the error text.
std::string shown_address(const InternetEndpoint& endpoint) {
  char text[48] = {};
  if (!endpoint.v6) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", endpoint.address[0], endpoint.address[1], endpoint.address[2],
                  endpoint.address[3]);
    return text;
  }
  std::string out;
  for (std::size_t i = 0; i < 16; i += 2) {
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(endpoint.address[i] << 8 | endpoint.address[i + 1]));
    // Appended: GCC 12's -O3 takes ":" + string for an overlapping copy.
    if (i != 0) out += ':';
    out += text;
  }
  return out;
}

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const InternetEndpoint& endpoint) {
  const auto& a = endpoint.address;
  if (!endpoint.v6) return a[0] == 127;
  bool zeros_to_10 = true;
  for (std::size_t i = 0; i < 10; ++i) zeros_to_10 = zeros_to_10 && a[i] == 0;
  if (zeros_to_10 && a[10] == 0xFF && a[11] == 0xFF) return a[12] == 127;
  bool zeros_to_15 = zeros_to_10 && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  return zeros_to_15 && a[15] == 1;
}

// An IPv4 endpoint as a socket of both families shows it: ::ffff:a.b.c.d.
InternetEndpoint mapped_to_v6(const InternetEndpoint& endpoint) {
  InternetEndpoint mapped = endpoint;
  mapped.v6 = true;
  mapped.address.fill(0);
  mapped.address[10] = mapped.address[11] = 0xFF;
  std::memcpy(mapped.address.data() + 12, endpoint.address.data(), 4);
  return mapped;
}

// The owner of the server's end of the connection: in the table of its family,
// or for IPv4 in IPv6's, where a server that listens on both families keeps it.
std::optional<std::uint32_t> server_owner(const SocketPeer& peer, const SocketTableReader& read_table) {
  if (std::optional<std::string> table = read_table(peer.there.v6)) {
    if (std::optional<std::uint32_t> owner = connection_owner(*table, peer.here, peer.there)) return owner;
  }
  if (peer.there.v6) return std::nullopt;
  std::optional<std::string> table = read_table(true);
  return table ? connection_owner(*table, mapped_to_v6(peer.here), mapped_to_v6(peer.there)) : std::nullopt;
}

std::string other_user(const std::string& display, std::uint32_t uid) {
  return kCannot + ("the display " + display + " is served by another user (uid " + std::to_string(uid) +
                    "); the question is shown only on a display of this user's own or root's.");
}

}  // namespace

std::optional<std::uint32_t> connection_owner(const std::string& table, const InternetEndpoint& here,
                                              const InternetEndpoint& there) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...": the
  // server's end has the server's address as its local one and ours as its remote one.
  const std::string local = table_form(there), remote = table_form(here);
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    std::uint64_t uid = 0;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (local_address == local && remote_address == remote && uid <= UINT32_MAX) {
      return static_cast<std::uint32_t>(uid);
    }
  }
  return std::nullopt;
}

Status check_display_peer(const std::string& display, const SocketPeer& peer, std::uint32_t own_uid,
                          const SocketTableReader& read_table) {
  const std::string name = with_replacement_characters(display);
  auto allowed = [own_uid](std::uint32_t uid) { return uid == own_uid || uid == 0; };
  switch (peer.family) {
    case SocketPeer::Family::Local:
      if (!peer.uid) return fail(kCannot + ("the system does not say who serves the display " + name + "."));
      if (!allowed(*peer.uid)) return fail(other_user(name, *peer.uid));
      return {};
    case SocketPeer::Family::Internet: {
      if (!is_loopback(peer.there)) {
        return fail(kCannot + ("the display " + name + " is reached over the network (" + shown_address(peer.there) +
                               "), where nothing tells who answers it."));
      }
      std::optional<std::uint32_t> owner = server_owner(peer, read_table);
      if (!owner) {
        return fail(kCannot + ("the system's socket table does not say who serves the display " + name + " (port " +
                               std::to_string(peer.there.port) + ")."));
      }
      if (!allowed(*owner)) return fail(other_user(name, *owner));
      return {};
    }
    case SocketPeer::Family::Other:
      break;
  }
  return fail(kCannot +
              ("the display " + name + " is reached by a kind of connection that tells nobody who serves it."));
}

std::optional<std::string> read_socket_table(bool v6) {
  return read_text_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
}

}  // namespace kavri
