#include "approval/graphical_session.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "platform/env.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

constexpr std::uint16_t kFirstXPort = 6000;

// A decimal number that fills `text` whole.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An X display name, "[protocol/][host]:number[.screen]", as libxcb reads it.
struct XDisplayName {
  std::string protocol;  // empty when the name has none
  std::string host;      // empty for this machine
  std::uint16_t number = 0;
};

// The parts of an X display name; nullopt for text that is none, or whose
// number leaves no TCP port for it.
std::optional<XDisplayName> parse_x_display_name(std::string_view name) {
  XDisplayName display;
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    display.protocol = name.substr(0, slash);
    name.remove_prefix(slash + 1);
  }
  std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  display.host = name.substr(0, colon);
  std::string_view number = name.substr(colon + 1);
  if (std::size_t dot = number.find('.'); dot != std::string_view::npos) {
    if (!whole_number<unsigned>(number.substr(dot + 1))) return std::nullopt;  // the screen
    number = number.substr(0, dot);
  }
  std::optional<std::uint16_t> value = whole_number<std::uint16_t>(number);
  if (!value || *value > UINT16_MAX - kFirstXPort) return std::nullopt;
  display.number = *value;
  return display;
}

// libxcb's order: a server on this machine by its socket in the abstract
// namespace (Linux), then by its socket file, and for a name with neither host
// nor protocol at last by TCP; a server elsewhere by TCP. The failure reported
// for this machine is the socket file's.
SysStatus connect_x_display(Env& env, const XDisplayName& display) {
  const auto port = static_cast<std::uint16_t>(kFirstXPort + display.number);
  if (!display.host.empty() && display.host != "unix" && display.protocol != "unix") {
    return env.probe_network_socket(display.host, port);
  }
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display.number);
#if defined(__linux__)
  SysStatus abstract = env.probe_local_socket(std::string(1, '\0') + socket);
  if (!abstract.is(ErrorKind::NotFound) && !abstract.is(ErrorKind::ConnectionRefused)) return abstract;
#endif
  SysStatus file = env.probe_local_socket(socket);
  if (file.ok() || !display.host.empty() || !display.protocol.empty()) return file;
  return env.probe_network_socket("localhost", port).ok() ? SysStatus{} : file;
}

Status reach_x_display(Env& env, const std::string& name) {
  std::optional<XDisplayName> display = parse_x_display_name(name);
  if (!display) return fail("DISPLAY (" + name + ") is not an X display name");
  SysStatus reached = connect_x_display(env, *display);
  if (reached.ok()) return {};
  return fail("cannot connect to the X display that DISPLAY names (" + name + "): " + system_error_text(reached.error));
}

// As libwayland-client finds it: a path as it is, a bare name in XDG_RUNTIME_DIR.
Status reach_wayland_display(Env& env, const std::string& name) {
  const std::string failed = "cannot connect to the Wayland display that WAYLAND_DISPLAY names (" + name + "): ";
  std::string socket = name;
  if (!name.starts_with('/')) {
    std::optional<std::string> runtime = env.get_variable("XDG_RUNTIME_DIR");
    if (!runtime || !runtime->starts_with('/')) return fail(failed + "XDG_RUNTIME_DIR is not an absolute path");
    socket = *runtime + "/" + name;
  }
  SysStatus reached = env.probe_local_socket(socket);
  if (reached.ok()) return {};
  return fail(failed + system_error_text(reached.error));
}

}  // namespace

// GTK tries Wayland before X, so both are tried in that order, and the error
// names why each that the environment names failed.
Status reach_graphical_session(Env& env) {
  const std::pair<const char*, Status (*)(Env&, const std::string&)> displays[] = {
      {"WAYLAND_DISPLAY", reach_wayland_display},
      {"DISPLAY", reach_x_display},
  };
  std::string why;
  for (const auto& [variable, reach] : displays) {
    std::optional<std::string> name = env.get_variable(variable);
    if (!name || name->empty()) continue;
    Status reached = reach(env, *name);
    if (reached.ok()) return {};
    why += (why.empty() ? "" : "; ") + reached.error();
  }
  if (why.empty()) why = "no graphical session (DISPLAY and WAYLAND_DISPLAY are unset).";
  // The names come from the environment and may hold any bytes; the response
  // line carries UTF-8 only.
  return fail("Unable to open the approval dialog: " + with_replacement_characters(why));
}

}  // namespace kavri
