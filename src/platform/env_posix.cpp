// The Env of POSIX systems, one thin wrapper per system call. A NativeFile
// holds a descriptor; an error is the errno.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Apple's <sys/random.h> (getentropy) uses size_t without declaring it.
#include <sys/types.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/env.h"
#include "platform/full_sync.h"
#include "platform/owned_fd.h"
#include "platform/socket_probe.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

int descriptor(NativeFile file) { return static_cast<int>(file.value); }
NativeFile native(int fd) { return NativeFile{fd}; }

SystemError last_error() { return error_from_errno(errno); }
SysStatus status_of(int rc) { return SysStatus{rc == 0 ? SystemError{} : last_error()}; }

#if defined(__APPLE__)
int full_flush(int fd) { return ::fcntl(fd, F_FULLFSYNC) == -1 ? errno : 0; }
int plain_flush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
#endif

// Flushes a file's data (or, for a directory, its entries) down to the device.
SysStatus flush_data(int fd) {
#if defined(__APPLE__)
  return {error_from_errno(flush_fully(fd, full_flush, plain_flush))};
#else
  return status_of(::fdatasync(fd));
#endif
}

SysStatus flush_directory(int fd) {
#if defined(__APPLE__)
  return flush_data(fd);
#else
  return status_of(::fsync(fd));
#endif
}

// open(2), with close-on-exec always added.
SysResult<int> open_descriptor(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return {-1, last_error()};
  return {fd, {}};
}

// Keeps an opened descriptor only when it is a regular file: a directory is
// refused with EISDIR, anything else (a FIFO, a device, a socket) with EINVAL.
SysResult<NativeFile> keep_if_regular(SysResult<int> opened) {
  if (!opened.ok()) return {NativeFile{}, opened.error};
  OwnedFd file(opened.value);
  struct stat info;
  int error = 0;
  if (::fstat(file.get(), &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  if (error == 0) return {native(file.release()), {}};
  return {NativeFile{}, error_from_errno(error)};
}

// Why a directory may not be made owner-only: 0 when it is a directory of
// the real user; ELOOP for a link, ENOTDIR for anything else but a directory,
// EPERM for another user's.
int refusal_of_directory(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  return info.st_uid == ::getuid() ? 0 : EPERM;
}

// A directory that its owner may not read cannot be opened, yet its owner may
// still change its bits: it is checked without following a link and changed
// by path.
SysStatus restrict_unreadable_directory(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return {last_error()};
  if (int refused = refusal_of_directory(info)) return {error_from_errno(refused)};
  return status_of(::chmod(path.c_str(), 0700));
}

class PosixEnv final : public Env {
 public:
  std::optional<std::string> get_variable(const char* name) override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> password_home() override {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
      struct passwd entry;
      struct passwd* found = nullptr;
      int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
      return std::string(found->pw_dir);
    }
  }

  SysStatus create_private_directory(const std::string& path) override {
    return status_of(::mkdir(path.c_str(), 0700));
  }

  SysStatus restrict_directory(const std::string& path) override {
    // O_NOFOLLOW: a link in the directory's place is refused with ELOOP,
    // never followed to a directory elsewhere. (With O_DIRECTORY as well,
    // Linux would answer ENOTDIR for the link; the kind is checked below.)
    SysResult<int> opened = open_descriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!opened.ok() && opened.error.code == EACCES) return restrict_unreadable_directory(path);
    if (!opened.ok()) return {opened.error};
    OwnedFd directory(opened.value);
    struct stat info;
    if (::fstat(directory.get(), &info) != 0) return {last_error()};
    if (int refused = refusal_of_directory(info)) return {error_from_errno(refused)};
    return status_of(::fchmod(directory.get(), 0700));
  }

  SysStatus sync_directory(const std::string& path) override {
    SysResult<int> opened = open_descriptor(path, O_RDONLY | O_DIRECTORY, 0);
    if (!opened.ok()) return {opened.error};
    OwnedFd directory(opened.value);
    return flush_directory(directory.get());
  }

  bool is_directory(const std::string& path) override {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  SysResult<NativeFile> open_lock_file(const std::string& path) override {
    // O_NONBLOCK keeps open(2) from waiting for a FIFO's other end or a
    // device; it changes nothing for flock(2), which waits all the same.
    return keep_if_regular(open_descriptor(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
  }

  SysResult<NativeFile> create_fresh_file(const std::string& path) override {
    // O_EXCL with O_CREAT fails on anything at the path, a link (dangling or
    // not) included, so the file is always new and its bits are 0600 from
    // its first byte.
    SysResult<int> opened = open_descriptor(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.ok()) return {NativeFile{}, opened.error};
    return {native(opened.value), {}};
  }

  SysResult<NativeFile> open_for_reading(const std::string& path) override {
    // O_NONBLOCK keeps open(2) from waiting for a FIFO's writer or a device;
    // on a regular file it changes nothing, so the reads need no other mode.
    return keep_if_regular(open_descriptor(path, O_RDONLY | O_NONBLOCK, 0));
  }

  void close_file(NativeFile file) override { ::close(descriptor(file)); }

  SysStatus restrict_file(NativeFile file) override { return status_of(::fchmod(descriptor(file), 0600)); }

  SysResult<std::uint64_t> file_size(NativeFile file) override {
    struct stat info;
    if (::fstat(descriptor(file), &info) != 0) return {0, last_error()};
    return {static_cast<std::uint64_t>(info.st_size), {}};
  }

  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override {
    ssize_t n = ::read(descriptor(file), data, size);
    if (n < 0) return {0, last_error()};
    return {static_cast<std::size_t>(n), {}};
  }

  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override {
    ssize_t n = ::write(descriptor(file), data, size);
    if (n < 0) return {0, last_error()};
    return {static_cast<std::size_t>(n), {}};
  }

  SysStatus wait_for_stream(NativeFile file, StreamReady ready) override {
    pollfd entry = {descriptor(file), static_cast<short>(ready == StreamReady::Readable ? POLLIN : POLLOUT), 0};
    return status_of(::poll(&entry, 1, -1) < 0 ? -1 : 0);
  }

  SysStatus sync_file_data(NativeFile file) override { return flush_data(descriptor(file)); }

  SysStatus lock_file(NativeFile file) override { return status_of(::flock(descriptor(file), LOCK_EX)); }
  SysStatus unlock_file(NativeFile file) override { return status_of(::flock(descriptor(file), LOCK_UN)); }

  SysStatus replace_file(const std::string& from, const std::string& to) override {
    return status_of(::rename(from.c_str(), to.c_str()));
  }

  SysStatus remove_file(const std::string& path) override { return status_of(::unlink(path.c_str())); }

  SysStatus query_status(const std::string& path) override {
    struct stat info;
    return status_of(::stat(path.c_str(), &info));
  }

  NativeFile standard_stream(StandardStream which) override {
    switch (which) {
      case StandardStream::Input:
        return native(STDIN_FILENO);
      case StandardStream::Output:
        return native(STDOUT_FILENO);
      case StandardStream::Error:
        break;
    }
    return native(STDERR_FILENO);
  }

  void occupy_closed_standard_streams() override {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      struct stat info;
      if (::fstat(fd, &info) == 0 || errno != EBADF) continue;
      // open(2) takes the lowest free number, which is this one.
      SysResult<int> opened = open_descriptor("/dev/null", O_RDWR, 0);
      OwnedFd null_device(opened.ok() ? opened.value : -1);
      if (null_device.get() == fd) null_device.release();  // it stays as the stream
    }
  }

  SysStatus probe_local_socket(const std::string& path) override { return {error_from_errno(probe_unix_socket(path))}; }

  SysStatus probe_network_socket(const std::string& host, std::uint16_t port) override {
    return {error_from_errno(probe_tcp_socket(host, port))};
  }

  SysStatus secure_random(std::uint8_t* out, std::size_t size) override {
    // getentropy(3) serves at most 256 bytes per call.
    while (size > 0) {
      std::size_t chunk = size < 256 ? size : 256;
      if (::getentropy(out, chunk) != 0) return {last_error()};
      out += chunk;
      size -= chunk;
    }
    return {};
  }

  void prefer_huge_pages(void* data, std::size_t size) override {
#if defined(MADV_HUGEPAGE)
    // Only whole huge pages are worth the call.
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
  }
};

}  // namespace

Env& default_env() {
  static PosixEnv env;
  return env;
}

}  // namespace kavri
