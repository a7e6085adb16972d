#include "wayland_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "protocol/json.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAccountName[] = "kavri-session";
// A key that no dialog binds, added to every keymap and never pressed.
constexpr char kUnpressedKey[] = "F24";

std::optional<SessionAccount> known_account() {
  const passwd* entry = getpwnam(kAccountName);
  if (entry == nullptr) return std::nullopt;
  return SessionAccount{entry->pw_uid, entry->pw_gid, true, ""};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last lines of a log, for a failure's message.
std::string log_tail(const fs::path& path) {
  std::string text = file_text(path);
  return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
}

// Calls `done` until it holds or `bound` has passed; whether it held.
bool wait_until(milliseconds bound, const std::function<bool()>& done, milliseconds step = milliseconds(20)) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Adds the views under `node` to `out`: the nodes with a client's process.
void collect_views(const json::Value& node, std::vector<View>& out) {
  const json::Value* pid = node.find("pid");
  if (pid != nullptr && pid->kind() == json::Kind::Unsigned) {
    View view;
    view.pid = static_cast<pid_t>(pid->as_unsigned());
    if (const json::Value* name = node.find("name"); name != nullptr && name->kind() == json::Kind::String) {
      view.title = std::string(name->as_string());
    }
    if (const json::Value* focused = node.find("focused"); focused != nullptr) view.focused = focused->as_bool();
    out.push_back(std::move(view));
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    const json::Value* list = node.find(children);
    if (list == nullptr || list->kind() != json::Kind::Array) continue;
    for (const json::Value& child : list->items()) collect_views(child, out);
  }
}

// Every process whose environment names `runtime_directory` as its
// XDG_RUNTIME_DIR: what the session's clients started, wherever they went.
std::vector<pid_t> processes_of_session(const fs::path& runtime_directory) {
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime_directory.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    std::string environment = file_text(entry.path() / "environ");
    for (std::size_t start = 0, end; start < environment.size(); start = end + 1) {
      end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(start, end - start, marker) == 0) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> SessionAccount::wrapper() const {
  if (!switched) return {};
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
}

SessionAccount session_account() {
  if (geteuid() != 0) return {getuid(), getgid(), false, ""};
  if (std::optional<SessionAccount> account = known_account()) return *account;
  // Another suite may make it at the same time: whoever made it, it is there after.
  ProcessOptions options;
  options.arguments = {"--system",     "--user-group", "--no-create-home",  "--home-dir",
                       "/nonexistent", "--shell",      "/usr/sbin/nologin", kAccountName};
  ProcessResult made = run_process("useradd", "", options);
  if (std::optional<SessionAccount> account = known_account()) return *account;
  SessionAccount none;
  none.error = std::string("cannot make the account ") + kAccountName + ": " + made.err;
  return none;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& words,
                                     const std::map<std::string, std::string>& environment, const fs::path& log) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, so that whatever it starts ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  kill(-pid_, SIGKILL);  // what it started goes with it
  pid_ = -1;
  return false;
}

void BackgroundProcess::stop(int signal, milliseconds grace) {
  if (pid_ <= 0) return;
  kill(-pid_, signal);
  bool ended = signal != SIGKILL && wait_until(grace, [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
  if (!ended) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  kill(-pid_, SIGKILL);  // whatever of its group is left
  pid_ = -1;
}

WaylandSession::WaylandSession() : account_(session_account()) {
  if (!account_.error.empty()) {
    error_ = account_.error;
    return;
  }
  std::string pattern = "/tmp/kavri-wayland-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  root_ = pattern;
  runtime_ = root_ / "run";
  home_ = root_ / "home";
  // The account reaches the configuration and its own two directories, no one else these.
  fs::permissions(root_, fs::perms(0755));
  for (const fs::path& own : {runtime_, home_}) {
    fs::create_directory(own);
    fs::permissions(own, fs::perms(0700));
    if (chown(own.c_str(), account_.uid, account_.gid) != 0) error_ = "cannot give " + own.string() + " away";
  }
  std::ofstream(root_ / "sway.conf") << "xwayland disable\n";
  if (!error_.empty()) return;
  // A start on a loaded machine may stall; it is given up and tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start()) return;
    stop();
  }
  if (error_.empty()) error_ = "sway did not start";
}

WaylandSession::~WaylandSession() {
  stop();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

bool WaylandSession::start() {
  for (const fs::directory_entry& entry : fs::directory_iterator(runtime_)) fs::remove_all(entry.path());
  const fs::path log = root_ / "sway.log";
  fs::remove(log);
  std::vector<std::string> words = account_.wrapper();
  words.insert(words.end(), {"sway", "--config", (root_ / "sway.conf").string()});
  std::map<std::string, std::string> environment = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"WLR_BACKENDS", "headless"},
      {"WLR_RENDERER", "pixman"},
      {"WLR_LIBINPUT_NO_DEVICES", "1"},
  };
  sway_ = BackgroundProcess(words, environment, log);
  // Up once its Wayland socket is there and its IPC answers.
  bool up = wait_until(milliseconds(30000), [&] {
    if (!sway_.running()) return true;
    wayland_display_.clear();
    ipc_socket_.clear();
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(runtime_, error)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_socket()) continue;
      if (name.starts_with("wayland-")) wayland_display_ = name;
      if (name.starts_with("sway-ipc.")) ipc_socket_ = entry.path().string();
    }
    return !wayland_display_.empty() && !ipc_socket_.empty() && swaymsg({"-t", "get_version"}).exit_status == 0;
  });
  if (!up || !sway_.running()) {
    error_ = "sway did not come up: " + log_tail(log);
    return false;
  }
  // One keyboard for the whole session: a client sees the seat's keyboard
  // come and go with each short-lived wtype otherwise, and loses keys then.
  words = account_.wrapper();
  words.insert(words.end(), {"wtype", "-s", "86400000"});
  environment["WAYLAND_DISPLAY"] = wayland_display_;
  keyboard_ = BackgroundProcess(words, environment, root_ / "keyboard.log");
  bool keyboard = wait_until(milliseconds(10000), [&] {
    ProcessResult inputs = swaymsg({"-t", "get_inputs", "-r"});
    json::Arena arena;
    Outcome<json::Value> list = json::read_bytes(inputs.out, arena);
    if (!list.ok() || list.value().kind() != json::Kind::Array) return false;
    for (const json::Value& input : list.value().items()) {
      const json::Value* type = input.find("type");
      if (type != nullptr && type->kind() == json::Kind::String && type->as_string() == "keyboard") return true;
    }
    return false;
  });
  if (!keyboard || !keyboard_.running()) {
    error_ = "the virtual keyboard did not come up: " + log_tail(root_ / "keyboard.log");
    return false;
  }
  return true;
}

void WaylandSession::stop() {
  keyboard_.stop();
  sway_.stop(SIGTERM, milliseconds(3000));
  if (runtime_.empty()) return;
  // The session's clients and whatever they left behind.
  wait_until(milliseconds(5000), [&] {
    std::vector<pid_t> left = processes_of_session(runtime_);
    for (pid_t pid : left) kill(pid, SIGKILL);
    return left.empty();
  });
}

ProcessResult WaylandSession::swaymsg(const std::vector<std::string>& arguments) const {
  ProcessOptions options;
  options.environment["SWAYSOCK"] = ipc_socket_;
  options.wrapper = {"timeout", "-s", "KILL", "10"};
  options.arguments = arguments;
  return run_process("swaymsg", "", options);
}

std::optional<std::vector<View>> WaylandSession::views() const {
  ProcessResult tree = swaymsg({"-t", "get_tree", "-r"});
  if (tree.exit_status != 0) return std::nullopt;
  json::Arena arena;
  Outcome<json::Value> root = json::read_bytes(tree.out, arena);
  if (!root.ok()) return std::nullopt;
  std::vector<View> views;
  collect_views(root.value(), views);
  return views;
}

std::optional<View> WaylandSession::wait_for_view(milliseconds bound) const {
  std::optional<View> shown;
  wait_until(
      bound,
      [&] {
        std::optional<std::vector<View>> now = views();
        if (now && !now->empty()) shown = now->front();
        return shown.has_value();
      },
      milliseconds(2));
  return shown;
}

bool WaylandSession::no_view_within(milliseconds bound) const {
  return wait_until(
      bound,
      [&] {
        std::optional<std::vector<View>> now = views();
        return now && now->empty();
      },
      milliseconds(2));
}

std::vector<pid_t> WaylandSession::processes_left() const {
  std::vector<pid_t> left;
  for (pid_t pid : processes_of_session(runtime_)) {
    if (pid != sway_.pid() && pid != keyboard_.pid()) left.push_back(pid);
  }
  return left;
}

bool WaylandSession::close_view(pid_t pid) const {
  return swaymsg({"[pid=" + std::to_string(pid) + "]", "kill"}).exit_status == 0;
}

bool WaylandSession::type(std::vector<std::string> arguments) const {
  arguments.insert(arguments.end(), {"-p", kUnpressedKey});
  ProcessOptions options;
  options.environment = {{"WAYLAND_DISPLAY", wayland_display_}, {"XDG_RUNTIME_DIR", runtime_.string()}};
  options.wrapper = {"timeout", "-s", "KILL", "10"};
  std::vector<std::string> as_account = account_.wrapper();
  options.wrapper.insert(options.wrapper.end(), as_account.begin(), as_account.end());
  options.arguments = std::move(arguments);
  return run_process("wtype", "", options).exit_status == 0;
}

std::map<std::string, std::optional<std::string>> WaylandSession::client_environment() const {
  return {{"WAYLAND_DISPLAY", wayland_display_},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"HOME", home_.string()},
          {"DISPLAY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"SWAYSOCK", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt}};
}

}  // namespace kavri::testing
