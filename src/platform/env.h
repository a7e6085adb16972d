// Env: the seam between the helper and the operating system for files,
// directories, the standard streams, sockets, the user's identity and
// environment, the secure random source and memory hints.
//
// The store, the keys and the dialog make these calls through an Env, and the
// services built above the system calls (the credential store, the dialog, the
// data location) come to the handlers apart from it. The interface speaks of no
// one system: a file or a directory is an opaque handle, an error is the system's number with
// a neutral kind, permissions are "owner-only". env_posix.cpp implements it for
// POSIX systems, env_windows.cpp for Windows; tests derive from EnvWrapper and
// override a single call to inject a failure or to model a power loss.
//
// Beside it in platform/, each the one wrapper of its calls and used without an
// Env: child processes (child_process.h), libraries opened by name
// (shared_library.h), the other end of a connected socket (socket_peer.h),
// the process's own set-up (process_hardening.h, signals.h), the wipe of
// secret memory (wipe_memory.cpp) and the text of a system error
// (system_error.h). Outside platform/, each system's API that has a client of
// its own is called there alone: the credential stores (keys/), the cipher
// libraries (crypto/), the dialogs' toolkits (approval/gtk_dialog.cpp,
// approval/task_dialog.cpp) and the known folder of local application data
// (services/windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavri {

// What a caller may need to know of a system error without reading its number.
enum class ErrorKind : std::uint8_t {
  None,         // no error
  NotFound,     // nothing at the path, or a directory on the way is missing
  Interrupted,  // a signal cut the call short; repeating it is right
  WouldBlock,   // a non-blocking file has no data, or no room, right now
  BadHandle,    // the handle names no open file (a closed standard stream)
  NoMemory,     // memory that cannot be had
  Other,        // anything else: the text says what
  // Nothing listens at the socket's address.
  ConnectionRefused,
};

// A system error: the number the system gave and its kind. Its text, "the
// system's description (os error N)", is made by system_error_text
// (platform/system_error.h), in one place per system.
struct SystemError {
  int code = 0;
  ErrorKind kind = ErrorKind::None;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// The outcome of one system call: success, or the error it failed with.
struct [[nodiscard]] SysStatus {
  SystemError error;
  bool ok() const { return error.kind == ErrorKind::None; }
  bool is(ErrorKind kind) const { return error.kind == kind; }
};

// A system call's value, or the error it failed with.
template <class T>
struct [[nodiscard]] SysResult {
  T value{};
  SystemError error;
  bool ok() const { return error.kind == ErrorKind::None; }
  bool is(ErrorKind kind) const { return error.kind == kind; }
};

// An open file as the system names it: a descriptor on POSIX, a HANDLE on
// Windows. Only the Env that opened it looks inside; everyone else passes it
// on. Owned by a FileHandle (platform/file.h), which closes it.
struct NativeFile {
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t value = kNone;
  bool valid() const { return value != kNone; }
  friend bool operator==(const NativeFile&, const NativeFile&) = default;
};

enum class StandardStream { Input, Output, Error };

// What a file is awaited for.
enum class StreamReady { Readable, Writable };

class Env {
 public:
  virtual ~Env() = default;

  // ---- Identity ----
  // The value of an environment variable; nullopt when unset.
  virtual std::optional<std::string> get_variable(const char* name) = 0;
  // The home directory that the system's user database records for the real
  // user; nullopt when the look-up fails or finds no entry.
  virtual std::optional<std::string> password_home() = 0;

  // ---- Directories ----
  // Creates one directory that only its owner may enter (POSIX: mode 0700 less
  // the creation mask). Its parent has to exist (NotFound otherwise); an
  // existing entry at the path is an error (see is_directory).
  virtual SysStatus create_private_directory(const std::string& path) = 0;
  // The nearest directory above `path` in which another account could move
  // or replace what lies below it, so that between two actions it could put
  // a directory of its own in the place of the one at `path`; an empty text
  // when there is none (POSIX: group- or world-writable without the sticky
  // bit, or owned by neither the user nor root, unless only the user's own
  // private group may write it).
  virtual SysResult<std::string> ancestor_open_to_others(const std::string& path) = 0;
  // Opens an existing directory to work in and makes it owner-only through
  // that handle: never through a link at the path (POSIX: ELOOP), never a
  // directory that belongs to another user (POSIX: EPERM), nothing but a
  // directory (POSIX: ENOTDIR). The calls below that take a directory name a
  // file by this handle and a name inside it, so that they reach the files of
  // the directory that was checked, whatever is put at its path meanwhile.
  // (Windows: while the handle is open, the directory can be neither renamed
  // nor removed.) Closed with close_file.
  virtual SysResult<NativeFile> open_private_directory(const std::string& path) = 0;
  // Flushes an open directory's entries (the files made, renamed and removed
  // in it) to permanent storage; succeeds doing nothing where the system
  // keeps them durable by itself.
  virtual SysStatus sync_directory(NativeFile directory) = 0;
  // Whether a directory is at the path (links followed).
  virtual bool is_directory(const std::string& path) = 0;

  // ---- Opening and closing files in an open directory ----
  // No call here follows a link at the name (POSIX: ELOOP).
  //
  // Opens the lock file for reading and writing, creating it when missing,
  // never truncating it. Nothing at the name can make this wait; anything but
  // a regular file is refused (POSIX: EINVAL).
  virtual SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) = 0;
  // Creates a new, empty, owner-only regular file for writing. Fails when
  // anything, a link included, is at the name already: the caller removes
  // what stands there first.
  virtual SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) = 0;
  // Opens a regular file for reading. Nothing at the name can make this wait:
  // a FIFO or a device is refused (POSIX: EINVAL, what read(2) reports for a
  // file unsuitable for reading), a directory too (POSIX: EISDIR).
  virtual SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) = 0;
  // Closes a file or a directory; whatever the system reports, the handle is gone.
  virtual void close_file(NativeFile file) = 0;

  // ---- Open files ----
  // Makes an open file owner-only, through its handle (POSIX: mode 0600).
  virtual SysStatus restrict_file(NativeFile file) = 0;
  // The size of an open file; 0 for what has no size (a pipe, a terminal).
  virtual SysResult<std::uint64_t> file_size(NativeFile file) = 0;
  // One read or one write; callers loop over short counts and Interrupted.
  virtual SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) = 0;
  virtual SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) = 0;
  // Waits, as long as it takes, until a non-blocking file that refused a read
  // or a write (WouldBlock) can take one, or has ended or failed, which the
  // next read or write reports (POSIX: poll(2)).
  virtual SysStatus wait_for_stream(NativeFile file, StreamReady ready) = 0;
  // Flushes the file's data to permanent storage, down through the drive's
  // cache where the system offers that (F_FULLFSYNC on Apple, see full_sync.h;
  // fdatasync(2) on other POSIX systems).
  virtual SysStatus sync_file_data(NativeFile file) = 0;
  // An exclusive lock on the whole file, waiting as long as it takes; it
  // belongs to the open file and goes with its closing. And its release.
  virtual SysStatus lock_file(NativeFile file) = 0;
  virtual SysStatus unlock_file(NativeFile file) = 0;

  // ---- Names in an open directory ----
  // Puts the file named `from` in the place of `to` in one step: a reader
  // finds either the old file at `to` or the new one, never neither. A file
  // the helper made read-only (or a backup program did) is replaced all the same.
  virtual SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) = 0;
  // Removes a file (a link itself, not its target), read-only or not;
  // NotFound when none is there.
  virtual SysStatus remove_file(NativeFile directory, const std::string& name) = 0;
  // Whether anything, a link included, is at the name; the error when not.
  virtual SysStatus query_status(NativeFile directory, const std::string& name) = 0;

  // ---- Standard streams ----
  virtual NativeFile standard_stream(StandardStream which) = 0;
  // Puts the null device in place of each closed standard stream, so that no
  // file the helper opens later takes a stream's place. Nothing is reported.
  virtual void occupy_closed_standard_streams() = 0;

  // ---- Sockets ----
  // Connects to the stream socket at `path` and closes the connection at once:
  // success when something listens there. A path that starts with a NUL names
  // a socket in Linux's abstract namespace.
  virtual SysStatus probe_local_socket(const std::string& path) = 0;
  // The same over TCP to `host` (a name or an address) on `port`, trying each
  // address the name resolves to. A name that resolves to none fails as a host
  // that cannot be reached (POSIX: EHOSTUNREACH; EAGAIN when the resolver asks
  // to try again later).
  virtual SysStatus probe_network_socket(const std::string& host, std::uint16_t port) = 0;

  // ---- Secure random source ----
  virtual SysStatus secure_random(std::uint8_t* out, std::size_t size) = 0;

  // ---- Memory ----
  // A hint that a large buffer not yet touched is best backed by huge pages,
  // so that filling it takes a fault per 2 MiB rather than per 4 KiB. Only
  // whole huge pages within it are advised; nothing is reported.
  virtual void prefer_huge_pages(void* data, std::size_t size) = 0;
};

// The operating system of this process.
Env& default_env();

// Forwards every call to another Env; tests override the calls they break.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() { return target_; }

  std::optional<std::string> get_variable(const char* name) override { return target_.get_variable(name); }
  std::optional<std::string> password_home() override { return target_.password_home(); }
  SysStatus create_private_directory(const std::string& path) override {
    return target_.create_private_directory(path);
  }
  SysResult<std::string> ancestor_open_to_others(const std::string& path) override {
    return target_.ancestor_open_to_others(path);
  }
  SysResult<NativeFile> open_private_directory(const std::string& path) override {
    return target_.open_private_directory(path);
  }
  SysStatus sync_directory(NativeFile directory) override { return target_.sync_directory(directory); }
  bool is_directory(const std::string& path) override { return target_.is_directory(path); }
  SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) override {
    return target_.open_lock_file(directory, name);
  }
  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override {
    return target_.create_fresh_file(directory, name);
  }
  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override {
    return target_.open_for_reading(directory, name);
  }
  void close_file(NativeFile file) override { target_.close_file(file); }
  SysStatus restrict_file(NativeFile file) override { return target_.restrict_file(file); }
  SysResult<std::uint64_t> file_size(NativeFile file) override { return target_.file_size(file); }
  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override {
    return target_.read_file(file, data, size);
  }
  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override {
    return target_.write_file(file, data, size);
  }
  SysStatus wait_for_stream(NativeFile file, StreamReady ready) override {
    return target_.wait_for_stream(file, ready);
  }
  SysStatus sync_file_data(NativeFile file) override { return target_.sync_file_data(file); }
  SysStatus lock_file(NativeFile file) override { return target_.lock_file(file); }
  SysStatus unlock_file(NativeFile file) override { return target_.unlock_file(file); }
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override {
    return target_.replace_file(directory, from, to);
  }
  SysStatus remove_file(NativeFile directory, const std::string& name) override {
    return target_.remove_file(directory, name);
  }
  SysStatus query_status(NativeFile directory, const std::string& name) override {
    return target_.query_status(directory, name);
  }
  NativeFile standard_stream(StandardStream which) override { return target_.standard_stream(which); }
  void occupy_closed_standard_streams() override { target_.occupy_closed_standard_streams(); }
  SysStatus probe_local_socket(const std::string& path) override { return target_.probe_local_socket(path); }
  SysStatus probe_network_socket(const std::string& host, std::uint16_t port) override {
    return target_.probe_network_socket(host, port);
  }
  SysStatus secure_random(std::uint8_t* out, std::size_t size) override { return target_.secure_random(out, size); }
  void prefer_huge_pages(void* data, std::size_t size) override { target_.prefer_huge_pages(data, size); }

 private:
  Env& target_;
};

}  // namespace kavri
