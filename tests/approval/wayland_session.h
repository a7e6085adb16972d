// A Wayland session of its own for the dialog's tests: sway on its headless
// backend, run by an unprivileged account (sway refuses the superuser), with
// no X server beside it, its sockets in a private runtime directory. Keys come
// from wtype, the window list from sway's IPC. Nothing of the session outlives
// the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"

namespace kavri::testing {

// The account the session and the helper under test run as: a system account
// of the suite's own (made when missing) when the tests run as the superuser,
// otherwise the tests' own.
struct SessionAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  bool switched = false;  // whether running as it needs setpriv
  std::string error;      // why there is none; empty when there is

  // The words that run a command as the account (none when it is the tests' own).
  std::vector<std::string> wrapper() const;
};
SessionAccount session_account();

// A process started in the background, ended (SIGKILL) and waited for when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const std::vector<std::string>& words, const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& log);
  BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // Whether it still runs (it is reaped when it has ended).
  bool running();
  // Asks it to end with `signal`, gives it `grace` to do so, then kills it.
  void stop(int signal = SIGKILL, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  pid_t pid_ = -1;
};

// A window that sway shows.
struct View {
  pid_t pid = 0;
  std::string title;
  bool focused = false;
};

class WaylandSession {
 public:
  // Starts sway (again, should a start not come up within its bound) and a
  // virtual keyboard that stays for the whole session; `error()` says why
  // when there is no session.
  WaylandSession();
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  const std::string& error() const { return error_; }
  const SessionAccount& account() const { return account_; }
  // The session's private runtime directory, its Wayland socket's name in it.
  const std::filesystem::path& runtime_directory() const { return runtime_; }
  const std::string& wayland_display() const { return wayland_display_; }
  // A directory the account owns, for a HOME and the files of a case.
  const std::filesystem::path& home() const { return home_; }
  // A directory of the suite's own beside them (the superuser's, readable by all).
  const std::filesystem::path& scratch() const { return root_; }

  // The windows shown now; nullopt when sway does not answer.
  std::optional<std::vector<View>> views() const;
  // Waits until a window is shown (nullopt after `bound`), watching as closely as it can.
  std::optional<View> wait_for_view(std::chrono::milliseconds bound) const;
  // Whether every window is gone within `bound`.
  bool no_view_within(std::chrono::milliseconds bound) const;

  // The processes that the session's clients started and left running: every
  // process whose environment names the session's runtime directory, but sway
  // and the session's keyboard.
  std::vector<pid_t> processes_left() const;

  // Asks the window of the client `pid` to close, as sway does when a person closes it.
  bool close_view(pid_t pid) const;

  // Types with wtype as the account: `arguments` are wtype's (-k KEY, -M MOD...).
  // Each keymap gets one more key that is never pressed (GTK drops Escape,
  // Return and Tab from a keymap of those keys alone). Whether wtype succeeded.
  bool type(std::vector<std::string> arguments) const;

  // The environment for a client of the session: its display and runtime
  // directory, no X display, no session bus (the tests' bus is not the account's).
  std::map<std::string, std::optional<std::string>> client_environment() const;

 private:
  bool start();
  void stop();
  ProcessResult swaymsg(const std::vector<std::string>& arguments) const;

  SessionAccount account_;
  std::filesystem::path root_, runtime_, home_;
  std::string wayland_display_, ipc_socket_, error_;
  BackgroundProcess sway_, keyboard_;
};

}  // namespace kavri::testing
