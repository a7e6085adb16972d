// GTK is opened with dlopen the first time a dialog is asked for, so that the
// other actions never load it, its libraries or a display connection. Its
// headers are used for the types only; every function is bound from the
// opened library (the display back ends' through it, from the libraries it
// brings: libgdk-3, libX11, libwayland-client).
#include "approval/gtk_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "approval/display_peer.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/socket_peer.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

constexpr char kCannot[] = "Unable to open the approval dialog: ";

// What the buttons answer; every other response (Escape, the window closed)
// denies as well.
constexpr int kDenyResponse = GTK_RESPONSE_CANCEL;
constexpr int kApproveResponse = 1;

// A list, laid out as one: clang-format would take it for declarations.
// clang-format off
#define KAVRI_GTK_FUNCTIONS(X)                                                                                   \
  X(gtk_disable_setlocale) X(gtk_init_with_args) X(gdk_display_get_default) X(gdk_display_get_name)             \
  X(gdk_display_flush) X(g_type_check_instance_is_a) X(g_error_free) X(g_signal_connect_data) X(g_timeout_add)  \
  X(g_source_remove) X(gtk_dialog_new) X(gtk_window_set_title) X(gtk_window_set_position)                       \
  X(gtk_window_set_keep_above) X(gtk_window_set_resizable) X(gtk_window_set_icon_name)                          \
  X(gtk_dialog_get_content_area) X(gtk_box_new) X(gtk_box_pack_start) X(gtk_container_set_border_width)         \
  X(gtk_image_new_from_icon_name) X(gtk_widget_set_valign) X(gtk_label_new) X(gtk_label_set_line_wrap)          \
  X(gtk_label_set_max_width_chars) X(gtk_label_set_xalign) X(gtk_button_new_with_label)                         \
  X(gtk_dialog_add_action_widget) X(gtk_widget_set_can_default) X(gtk_dialog_set_default_response) X(gtk_widget_set_sensitive)                \
  X(gtk_widget_grab_focus) X(gtk_widget_show_all) X(gtk_dialog_run) X(gtk_widget_destroy)                       \
  X(gtk_events_pending) X(gtk_main_iteration_do)
// clang-format on

// The display back ends' calls, declared here so that their headers (X11's,
// Wayland's) are not needed to build: each hands an opaque handle on.
using DisplayType = GType();
using NativeDisplay = void*(GdkDisplay*);
using ConnectionNumber = int(void*);

}  // namespace

// The library's functions, bound once.
struct GtkApi {
#define KAVRI_DECLARE(name) decltype(&::name) name = nullptr;
  KAVRI_GTK_FUNCTIONS(KAVRI_DECLARE)
#undef KAVRI_DECLARE
  DisplayType* gdk_x11_display_get_type = nullptr;
  NativeDisplay* gdk_x11_display_get_xdisplay = nullptr;
  ConnectionNumber* XConnectionNumber = nullptr;
  DisplayType* gdk_wayland_display_get_type = nullptr;
  NativeDisplay* gdk_wayland_display_get_wl_display = nullptr;
  ConnectionNumber* wl_display_get_fd = nullptr;

  bool bind(SharedLibrary& library) {
#define KAVRI_BIND(name) &&library.bind(name, #name)
    if (!(library.load() KAVRI_GTK_FUNCTIONS(KAVRI_BIND))) return false;
#undef KAVRI_BIND
    // A GTK built without one of the back ends lacks its calls; it then opens
    // no display of that kind either.
    if (!library.bind(gdk_x11_display_get_type, "gdk_x11_display_get_type") ||
        !library.bind(gdk_x11_display_get_xdisplay, "gdk_x11_display_get_xdisplay") ||
        !library.bind(XConnectionNumber, "XConnectionNumber")) {
      gdk_x11_display_get_type = nullptr;
    }
    if (!library.bind(gdk_wayland_display_get_type, "gdk_wayland_display_get_type") ||
        !library.bind(gdk_wayland_display_get_wl_display, "gdk_wayland_display_get_wl_display") ||
        !library.bind(wl_display_get_fd, "wl_display_get_fd")) {
      gdk_wayland_display_get_type = nullptr;
    }
    return true;
  }
};

namespace {

// Shuts down the sockets that GTK opened, should it still be waiting for the
// display after the bound: its calls then see the connection end and fail.
// Sockets the helper had before (its standard streams may be sockets) are
// never touched.
class DisplayWatchdog {
 public:
  DisplayWatchdog() : before_(socket_descriptors()), thread_([this] { watch(); }) {}
  DisplayWatchdog(const DisplayWatchdog&) = delete;
  DisplayWatchdog& operator=(const DisplayWatchdog&) = delete;
  ~DisplayWatchdog() { stop(); }

  // Ends the watch; true when the bound had passed.
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(kDisplayAnswerSeconds), [this] { return done_; })) return;
    fired_ = true;
    for (int fd : socket_descriptors()) {
      if (!std::binary_search(before_.begin(), before_.end(), fd)) shut_down_socket(fd);
    }
  }

  const std::vector<int> before_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// "DISPLAY=:0, WAYLAND_DISPLAY unset": where GTK looked, for an error text.
std::string display_variables(Env& env) {
  std::string text;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    std::optional<std::string> value = env.get_variable(name);
    text += (text.empty() ? "" : ", ") + std::string(name) + (value ? "=" + *value : " unset");
  }
  return with_replacement_characters(text);
}

bool no_display_named(Env& env) {
  std::optional<std::string> x = env.get_variable("DISPLAY"), wayland = env.get_variable("WAYLAND_DISPLAY");
  return (!x || x->empty()) && (!wayland || wayland->empty());
}

// Opens GTK's default display; the error names what GTK said.
Status open_display(const GtkApi& api, Env& env) {
  for (const auto& [name, value] : dialog_environment(env)) set_process_variable(name.c_str(), value);
  // The helper's own texts and numbers stay in the C locale.
  api.gtk_disable_setlocale();
  char program[] = "kavri-secure-helper";
  char* arguments[] = {program, nullptr};
  int count = 1;
  char** list = arguments;
  GError* error = nullptr;
  DisplayWatchdog watchdog;
  const bool opened = api.gtk_init_with_args(&count, &list, nullptr, nullptr, nullptr, &error) != FALSE;
  const bool late = watchdog.stop();
  std::string said = error != nullptr && error->message != nullptr ? error->message : "GTK did not say why";
  if (error != nullptr) api.g_error_free(error);
  if (opened) return {};
  if (late) {
    return fail(kCannot + ("the display did not answer within " + std::to_string(kDisplayAnswerSeconds) + " seconds (" +
                           display_variables(env) + ")."));
  }
  // GTK 3 names the display only when it was given one on its command line.
  while (!said.empty() && (said.back() == ' ' || said.back() == ':')) said.pop_back();
  said = "GTK: " + with_replacement_characters(said);
  if (no_display_named(env))
    return fail(kCannot + ("no graphical session (DISPLAY and WAYLAND_DISPLAY are unset); " + said));
  return fail(kCannot + (said + " (" + display_variables(env) + ")"));
}

// The descriptor of the connection GTK opened; nullopt for a back end that is neither X nor Wayland.
std::optional<int> display_connection(const GtkApi& api, GdkDisplay* display) {
  auto* instance = reinterpret_cast<GTypeInstance*>(display);
  if (api.gdk_x11_display_get_type != nullptr &&
      api.g_type_check_instance_is_a(instance, api.gdk_x11_display_get_type())) {
    return api.XConnectionNumber(api.gdk_x11_display_get_xdisplay(display));
  }
  if (api.gdk_wayland_display_get_type != nullptr &&
      api.g_type_check_instance_is_a(instance, api.gdk_wayland_display_get_type())) {
    return api.wl_display_get_fd(api.gdk_wayland_display_get_wl_display(display));
  }
  return std::nullopt;
}

Status check_peer(const GtkApi& api) {
  GdkDisplay* display = api.gdk_display_get_default();
  const char* name = display != nullptr ? api.gdk_display_get_name(display) : nullptr;
  const std::string shown = name != nullptr ? name : "(unnamed)";
  std::optional<int> fd = display != nullptr ? display_connection(api, display) : std::nullopt;
  SocketPeer peer;
  if (fd) {
    SysResult<SocketPeer> found = socket_peer(*fd);
    if (!found.ok()) {
      return fail(kCannot + ("cannot tell who serves the display " + with_replacement_characters(shown) + ": " +
                             system_error_text(found.error)));
    }
    peer = found.value;
  }
  return check_display_peer(shown, peer, effective_uid(), read_socket_table);
}

// Approve's guard: insensitive from the start, sensitive once the window has
// been mapped for the delay, insensitive again when it is unmapped.
struct Guard {
  const GtkApi* api;
  GtkWidget* approve;
  guint timer = 0;

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    guard->cancel();
    guard->timer = guard->api->g_timeout_add(kApproveDelayMs, on_delay_over, guard);
    return FALSE;
  }
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    guard->cancel();
    guard->api->gtk_widget_set_sensitive(guard->approve, FALSE);
    return FALSE;
  }
  static gboolean on_delay_over(gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    guard->timer = 0;
    guard->api->gtk_widget_set_sensitive(guard->approve, TRUE);
    return G_SOURCE_REMOVE;
  }
  void cancel() {
    if (timer != 0) api->g_source_remove(timer);
    timer = 0;
  }
};

// GTK's checked casts are calls of its own; the widgets here are known to be of the type.
template <class T>
T* as(void* widget) {
  return static_cast<T*>(widget);
}

bool run_dialog(const GtkApi& api, const std::string& title, const std::string& message) {
  GtkWidget* dialog = api.gtk_dialog_new();
  GtkWindow* window = as<GtkWindow>(dialog);
  api.gtk_window_set_title(window, title.c_str());
  api.gtk_window_set_icon_name(window, "dialog-warning");
  api.gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  api.gtk_window_set_keep_above(window, TRUE);
  api.gtk_window_set_resizable(window, FALSE);

  GtkWidget* row = api.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  api.gtk_container_set_border_width(as<GtkContainer>(row), 12);
  GtkWidget* icon = api.gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
  api.gtk_widget_set_valign(icon, GTK_ALIGN_START);
  // A plain label: the text is shown as typed, markup and underscores included.
  GtkWidget* text = api.gtk_label_new(message.c_str());
  api.gtk_label_set_line_wrap(as<GtkLabel>(text), TRUE);
  api.gtk_label_set_max_width_chars(as<GtkLabel>(text), 60);
  api.gtk_label_set_xalign(as<GtkLabel>(text), 0);
  api.gtk_box_pack_start(as<GtkBox>(row), icon, FALSE, FALSE, 0);
  api.gtk_box_pack_start(as<GtkBox>(row), text, TRUE, TRUE, 0);
  api.gtk_box_pack_start(as<GtkBox>(api.gtk_dialog_get_content_area(as<GtkDialog>(dialog))), row, TRUE, TRUE, 0);

  // Labels without mnemonics: no letter, with Alt or without, presses either.
  GtkWidget* deny = api.gtk_button_new_with_label("Deny");
  GtkWidget* approve = api.gtk_button_new_with_label("Approve");
  api.gtk_dialog_add_action_widget(as<GtkDialog>(dialog), deny, kDenyResponse);
  api.gtk_dialog_add_action_widget(as<GtkDialog>(dialog), approve, kApproveResponse);
  api.gtk_widget_set_sensitive(approve, FALSE);
  api.gtk_widget_set_can_default(deny, TRUE);
  api.gtk_dialog_set_default_response(as<GtkDialog>(dialog), kDenyResponse);
  api.gtk_widget_grab_focus(deny);

  Guard guard{&api, approve};
  api.g_signal_connect_data(dialog, "map-event", G_CALLBACK(Guard::on_map), &guard, nullptr, GConnectFlags{});
  api.g_signal_connect_data(dialog, "unmap-event", G_CALLBACK(Guard::on_unmap), &guard, nullptr, GConnectFlags{});
  api.gtk_widget_show_all(dialog);
  const int response = api.gtk_dialog_run(as<GtkDialog>(dialog));
  guard.cancel();
  api.gtk_widget_destroy(dialog);
  // The window leaves the screen now, not when the helper ends.
  while (api.gtk_events_pending()) api.gtk_main_iteration_do(FALSE);
  api.gdk_display_flush(api.gdk_display_get_default());
  return response == kApproveResponse;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> dialog_environment(Env& env) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"GTK_DEBUG", std::nullopt},
      {"GTK_INSPECTOR_DISPLAY", std::nullopt},
      {"GTK_INSPECTOR_RENDERER", std::nullopt},
  };
  std::optional<std::string> bus = env.get_variable("DBUS_SESSION_BUS_ADDRESS");
  if (bus && !bus->empty()) return changes;
  std::optional<std::string> runtime = env.get_variable("XDG_RUNTIME_DIR");
  if (runtime && runtime->starts_with('/') && env.probe_local_socket(*runtime + "/bus").ok()) return changes;
  changes.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  changes.emplace_back("NO_AT_BRIDGE", "1");
  return changes;
}

Outcome<bool> GtkApprovalDialog::ask(Env& env, const std::string& title, const std::string& message) {
  if (Status whole = refuse_nul_characters(title, message); !whole.ok()) return std::move(whole).failure();
  if (!is_valid_utf8(title) || !is_valid_utf8(message)) {
    return fail(kCannot + std::string("the title or message is not UTF-8 text."));
  }
  if (!api_ && load_error_.empty()) {
    auto bound = std::make_shared<GtkApi>();
    if (bound->bind(library_)) {
      api_ = std::move(bound);
    } else {
      load_error_ = library_.error();
    }
  }
  if (!api_) return fail(kCannot + ("GTK 3 could not be loaded: " + load_error_));
  if (Status opened = open_display(*api_, env); !opened.ok()) return std::move(opened).failure();
  if (Status own = check_peer(*api_); !own.ok()) return std::move(own).failure();
  return run_dialog(*api_, title, message);
}

}  // namespace kavri
