// The Linux dialog's rules that need no display: whose display it may show
// itself on, what it changes in the environment GTK reads, and what it answers
// before GTK is loaded or when GTK cannot be.
#include "approval/gtk_dialog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/display_peer.h"
#include "platform/env.h"
#include "platform/system_error.h"
#include "stand_in_tools.h"

namespace kavri {
namespace {

using testing::describe;

// Three table-driven tests run the dialog's checks on made-up input. The first passes hand-built
// socket peers and fixed socket tables to check_display_peer; the second has dialog_environment
// read its variables and probe for a bus through VariablesEnv; the third uses the same class with
// show_approval_dialog and a library name that cannot be loaded. Each loop names its case with
// SCOPED_TRACE, and errors are compared as whole texts, so a change of wording in the code has to
// be made here too.
constexpr std::uint32_t kOwnUid = 1000;
// Put in front of the expected errors of both the peer test and the dialog test, so their tables
// hold only what follows it.
constexpr char kCannot[] = "Unable to open the approval dialog: ";

// The bytes go in as they are read in dotted form and the port as a plain number: 6010 here is the
// 6010 of the error text.
InternetEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  InternetEndpoint endpoint;
  endpoint.address = {a, b, c, d};
  endpoint.port = port;
  return endpoint;
}

// The copy checks no length, so a caller gives all sixteen bytes of the address and no more.
InternetEndpoint v6(std::initializer_list<std::uint8_t> bytes, std::uint16_t port) {
  InternetEndpoint endpoint;
  endpoint.v6 = true;
  std::copy(bytes.begin(), bytes.end(), endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

// No uid means that the system did not say who the peer is; that is different from uid 0, which is
// root and allowed.
SocketPeer local(std::optional<std::uint32_t> uid) {
  SocketPeer peer;
  peer.family = SocketPeer::Family::Local;
  peer.uid = uid;
  return peer;
}

// `here` is the helper's end and `there` the server's. In the row that counts they are swapped:
// the server's row has `there` as its local address and `here` as its remote one.
SocketPeer tcp(InternetEndpoint here, InternetEndpoint there) {
  SocketPeer peer;
  peer.family = SocketPeer::Family::Internet;
  peer.here = here;
  peer.there = there;
  return peer;
}

// /proc/net/tcp as a little-endian machine writes it: the helper's end
// 127.0.0.1:41000 (A028), the server's end 127.0.0.1:6010 (177A) owned by
// uid 1000, a listener on 6010 owned by 65534, a connection from another
// client port to the same server owned by 0, and the helper's own end, owned
// here by 4242 so that reading the wrong end of the connection shows.
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:177A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:177A 0100007F:A029 01 00000000:00000000 00:00000000 00000000     0        0 112 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:177A 0100007F:A028 01 00000000:00000000 00:00000000 00000000  1000        0 113 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:A028 0100007F:177A 01 00000000:00000000 00:00000000 00000000  4242        0 114 1 0 20 4 30 10 "
    "-1\n";

// /proc/net/tcp6: a server of uid 65534 that listens on both families and
// holds an IPv4 client's connection (::ffff:127.0.0.1), and one on ::1.
constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:177B 0000000000000000FFFF00000100007F:A030 01 00000000:00000000 "
    "00:00000000 00000000 65534        0 115 1 0 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:177C 00000000000000000000000001000000:A031 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 116 1 0 20 4 30 10 -1\n";

std::optional<std::string> both_tables(bool is_v6) { return std::string(is_v6 ? kTcp6Table : kTcpTable); }
// Stands for a table that cannot be read. The local-socket cases use it too, since there the
// peer's uid alone decides.
std::optional<std::string> no_tables(bool) { return std::nullopt; }

// The number 1 in two bytes has its 1 in the first byte only on a little-endian machine.
bool little_endian() {
  const std::uint16_t one = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

TEST(DisplayPeer, OnlyTheUsersOwnOrRootsServerMayShowTheQuestion) {
  if (!little_endian()) GTEST_SKIP() << "the socket tables here are as a little-endian machine writes them";
  // Names display :5 and uid 65534, so only cases with both can share it.
  const std::string other =
      "the display :5 is served by another user (uid 65534); the question is shown only on a "
      "display of this user's own or root's.";
  // These ports are A028 and 177A in the table, which picks the row owned by 1000. The row with
  // A029 is port 41001, another client's.
  const InternetEndpoint client = v4(127, 0, 0, 1, 41000), server = v4(127, 0, 0, 1, 6010);
  struct Case {
    const char* what;
    SocketPeer peer;
    SocketTableReader tables;
    std::string display, error;  // error empty: allowed
  };
  // The IPv4 client on port 41008 (A030) and its server on 6011 (177B) are listed only in the tcp6
  // table, in ::ffff: form, so a lookup in the tcp table alone would miss uid 65534. In the last
  // case the byte FF is not UTF-8 and comes out as the replacement character EF BF BD.
  const Case cases[] = {
      {"a local socket of the user's own", local(kOwnUid), no_tables, ":5", ""},
      {"a local socket of root's", local(0), no_tables, ":5", ""},
      {"a local socket of another user's", local(65534), no_tables, ":5", other},
      {"a local socket of an unknown peer", local(std::nullopt), no_tables, "wayland-0",
       "the system does not say who serves the display wayland-0."},
      // The server's end of this very connection, not the listener (65534) nor
      // another client's connection (root's).
      {"TCP on loopback, the server's end the user's", tcp(client, server), both_tables, "localhost:10.0", ""},
      {"TCP on loopback, no such connection listed", tcp(v4(127, 0, 0, 1, 41002), server), both_tables,
       "localhost:10.0", "the system's socket table does not say who serves the display localhost:10.0 (port 6010)."},
      {"TCP on loopback, no table to read", tcp(client, server), no_tables, "localhost:10.0",
       "the system's socket table does not say who serves the display localhost:10.0 (port 6010)."},
      {"TCP over IPv4 to a server that listens on both families", tcp(v4(127, 0, 0, 1, 41008), v4(127, 0, 0, 1, 6011)),
       both_tables, ":5", other},
      {"TCP on ::1",
       tcp(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 41009),
           v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6012)),
       both_tables, "[::1]:12", ""},
      {"TCP to another machine", tcp(v4(192, 0, 2, 7, 41000), v4(192, 0, 2, 1, 6010)), both_tables, "remote:10",
       "the display remote:10 is reached over the network (192.0.2.1), where nothing tells who answers it."},
      {"TCP to another machine over IPv6",
       tcp(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 41000),
           v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6010)),
       both_tables, "remote:10",
       "the display remote:10 is reached over the network (2001:db8:0:0:0:0:0:1), where nothing tells who answers it."},
      {"a kind of connection that is neither", SocketPeer{}, both_tables, "broadway",
       "the display broadway is reached by a kind of connection that tells nobody who serves it."},
      {"a name of any bytes", local(65534), no_tables, "\xFF:5",
       "the display \xEF\xBF\xBD:5 is served by another user (uid 65534); the question is shown only on a display of "
       "this user's own or root's."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The user's uid is passed in, so the results do not depend on who runs the tests.
    Status checked = check_display_peer(c.display, c.peer, kOwnUid, c.tables);
    // One comparison covers both outcomes: success counts as an empty text, and error() is read
    // only after a failure.
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error.empty() ? "" : kCannot + c.error);
  }
}

// The display's environment with the variables of the test's choosing, and
// a listener only at the socket path it names.
class VariablesEnv : public EnvWrapper {
 public:
  explicit VariablesEnv(std::map<std::string, std::optional<std::string>> variables, std::string present = "")
      : EnvWrapper(default_env()), variables_(std::move(variables)), present_(std::move(present)) {}
  std::optional<std::string> get_variable(const char* name) override {
    // A name missing from the map reads as unset and is not looked up in the real environment, so
    // the session running the tests cannot change a result.
    auto found = variables_.find(name);
    return found != variables_.end() ? found->second : std::nullopt;
  }
  SysStatus probe_local_socket(const std::string& path) override {
    // Only the exact path given has a listener; others fail as a socket does when nobody listens
    // on it.
    return {path == present_ ? SystemError{} : error_from_errno(ECONNREFUSED)};
  }

 private:
  std::map<std::string, std::optional<std::string>> variables_;
  std::string present_;
};

TEST(DialogEnvironment, GtksDebuggingGoesAndWithoutASessionBusNoneIsStarted) {
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // No value means that the variable is to be removed. The lists are vectors, so the order of the
  // changes is compared as well.
  const Changes always = {
      {"GTK_DEBUG", std::nullopt}, {"GTK_INSPECTOR_DISPLAY", std::nullopt}, {"GTK_INSPECTOR_RENDERER", std::nullopt}};
  Changes without_bus = always;
  // With the address merely unset, a D-Bus client may launch a bus of its own; "disabled:" is no
  // address it can connect to, so the attempt fails instead.
  without_bus.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // Keeps GTK from loading its accessibility bridge, which would look for a bus as well.
  without_bus.emplace_back("NO_AT_BRIDGE", "1");
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> variables;
    std::string present;
    Changes changes;
  };
  // A bus address that is set is enough even with no listener present, while an empty one counts
  // as unset and the runtime directory decides. The relative directory is turned down although a
  // listener is set at run/bus, which shows that the path's form matters and not just the probe.
  const Case cases[] = {
      {"a bus address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, "", always},
      {"the bus in the runtime directory", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/bus", always},
      {"an empty address, the bus in the runtime directory",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/run/user/1000/bus",
       always},
      {"no address, a runtime directory without a bus", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "", without_bus},
      {"no address, a relative runtime directory", {{"XDG_RUNTIME_DIR", "run"}}, "run/bus", without_bus},
      {"nothing at all", {}, "", without_bus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariablesEnv env(c.variables, c.present);
    EXPECT_EQ(dialog_environment(env), c.changes);
  }
}

// Texts the dialog cannot show are refused before GTK is loaded; a GTK that
// cannot be loaded is an error that says so, and no refusal.
TEST(GtkApprovalDialogWithoutGtk, TextsAreCheckedFirstThenTheLibraryIsNamed) {
  // No server is needed at :0, since every case ends before a display is opened.
  VariablesEnv env({{"DISPLAY", std::optional<std::string>(":0")}});
  // The length is given because the text would otherwise end at the NUL: 6 + 1 + 5 = 12 characters
  // instead of the 6 of "before".
  const std::string with_nul("before\0after", 12);
  struct Case {
    std::string title, message, result;
  };
  // FF occurs nowhere in UTF-8, and C3 opens a two-byte character whose second byte is missing.
  // Each kind of bad text is tried once as title and once as message; the last case has good texts
  // and so reaches the loader, whose own message ends the error.
  const Case cases[] = {
      {with_nul, "M", std::string("error: ") + kCannot + "the title or message holds a NUL character."},
      {"T", with_nul, std::string("error: ") + kCannot + "the title or message holds a NUL character."},
      {"T\xFF", "M", std::string("error: ") + kCannot + "the title or message is not UTF-8 text."},
      {"T", "\xC3", std::string("error: ") + kCannot + "the title or message is not UTF-8 text."},
      {"T", "M",
       std::string("error: ") + kCannot +
           "GTK 3 could not be loaded: libkavri-no-gtk.so.0: cannot open shared object file: No such file or "
           "directory"},
  };
  // The same unloadable library serves all cases. Were it loaded before the texts are checked, the
  // first four would report the loader's error instead of their own.
  GtkApprovalDialog dialog({"libkavri-no-gtk.so.0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The "error: " at the start of each expected result is what tells a failure from a user's
    // refusal.
    EXPECT_EQ(describe(show_approval_dialog(env, dialog, c.title, c.message)), c.result);
  }
}

}  // namespace
}  // namespace kavri
