// The Env of POSIX systems, one thin wrapper per system call. A NativeFile
// holds a descriptor; an error is the errno.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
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
#include <functional>
#include <vector>

#include "platform/directory_access.h"
#include "platform/env.h"
#include "platform/full_sync.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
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

// openat(2) of a name in an open directory, never following a link at the
// name, with close-on-exec always added.
SysResult<int> open_in(NativeFile directory, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(descriptor(directory), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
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

// Calls `look_up` with a buffer that grows while the lookup answers ERANGE,
// up to 1 MiB; its answer otherwise.
template <class LookUp>
int with_lookup_buffer(LookUp look_up) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    int rc = look_up(buffer);
    if (rc != ERANGE || buffer.size() >= (1u << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// The real user's entry in the user database, given to `use`; false when the
// lookup fails or finds none.
template <class Use>
bool with_password_entry(Use use) {
  bool found_entry = false;
  (void)with_lookup_buffer([&](std::vector<char>& buffer) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr) found_entry = use(*found);
    return rc;
  });
  return found_entry;
}

std::optional<GroupEntry> group_entry(unsigned gid) {
  std::optional<GroupEntry> result;
  (void)with_lookup_buffer([&](std::vector<char>& buffer) {
    struct group entry;
    struct group* found = nullptr;
    int rc = getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) return rc;
    result = GroupEntry{found->gr_name != nullptr ? found->gr_name : "", {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      result->members.emplace_back(*member);
    }
    return rc;
  });
  return result;
}

// The real user, with the primary group and name the user database records
// (none when it has no entry, which makes no group private).
Account real_account() {
  Account user{static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()), {}};
  (void)with_password_entry([&](const struct passwd& entry) {
    user.gid = static_cast<unsigned>(entry.pw_gid);
    if (entry.pw_name != nullptr) user.name = entry.pw_name;
    return true;
  });
  return user;
}

// Whether a group is the real user's private group; the user and group
// databases are read on the first question.
class PrivateGroups {
 public:
  bool operator()(unsigned gid) {
    if (!user_) user_ = real_account();
    return is_private_group(gid, *user_, group_entry);
  }

 private:
  std::optional<Account> user_;
};

// The first of `directory` and the directories above it that another account
// can change, or an empty text.
SysResult<std::string> first_open_to_others(std::string directory, PrivateGroups& private_groups) {
  const auto uid = static_cast<unsigned>(getuid());
  const std::function<bool(unsigned)> private_group = [&](unsigned gid) { return private_groups(gid); };
  while (!directory.empty()) {
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0) return {{}, last_error()};
    DirectoryOwnership ownership{static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid),
                                 static_cast<unsigned>(info.st_mode & 07777)};
    if (open_to_others(ownership, uid, private_group)) return {directory, {}};
    std::string parent = parent_path(directory);
    if (parent == directory) break;
    directory = std::move(parent);
  }
  return {{}, {}};
}

class PosixEnv final : public Env {
 public:
  std::optional<std::string> get_variable(const char* name) override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> password_home() override {
    std::optional<std::string> home;
    (void)with_password_entry([&](const struct passwd& entry) {
      if (entry.pw_dir != nullptr) home = entry.pw_dir;
      return true;
    });
    return home;
  }

  SysStatus create_private_directory(const std::string& path) override {
    return status_of(::mkdir(path.c_str(), 0700));
  }

  // The directories above `path` as its names give them, and those above
  // the directory it leads to, where a link on the way leads elsewhere.
  SysResult<std::string> ancestor_open_to_others(const std::string& path) override {
    PrivateGroups private_groups;
    const std::string parent = parent_path(path);
    SysResult<std::string> named = first_open_to_others(parent, private_groups);
    if (!named.ok() || !named.value.empty() || parent.empty()) return named;
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) return {{}, last_error()};
    return first_open_to_others(resolved, private_groups);
  }

  SysResult<NativeFile> open_private_directory(const std::string& path) override {
    // O_NOFOLLOW: a link in the directory's place is refused with ELOOP,
    // never followed to a directory elsewhere. (With O_DIRECTORY as well,
    // Linux would answer ENOTDIR for the link; the kind is checked below.)
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    SysResult<int> opened = open_descriptor(path, kFlags, 0);
    if (!opened.ok() && opened.error.code == EACCES) {
      // Made readable by path, then opened and checked again as any other.
      if (SysStatus restricted = restrict_unreadable_directory(path); !restricted.ok()) {
        return {NativeFile{}, restricted.error};
      }
      opened = open_descriptor(path, kFlags, 0);
    }
    if (!opened.ok()) return {NativeFile{}, opened.error};
    OwnedFd directory(opened.value);
    struct stat info;
    if (::fstat(directory.get(), &info) != 0) return {NativeFile{}, last_error()};
    if (int refused = refusal_of_directory(info)) return {NativeFile{}, error_from_errno(refused)};
    if (::fchmod(directory.get(), 0700) != 0) return {NativeFile{}, last_error()};
    return {native(directory.release()), {}};
  }

  SysStatus sync_directory(NativeFile directory) override { return flush_directory(descriptor(directory)); }

  bool is_directory(const std::string& path) override {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) override {
    // O_NONBLOCK keeps open(2) from waiting for a FIFO's other end or a
    // device; it changes nothing for flock(2), which waits all the same.
    return keep_if_regular(open_in(directory, name, O_RDWR | O_CREAT | O_NONBLOCK, 0666));
  }

  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override {
    // O_EXCL with O_CREAT fails on anything at the name, a link (dangling or
    // not) included, so the file is always new and its bits are 0600 from
    // its first byte.
    SysResult<int> opened = open_in(directory, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!opened.ok()) return {NativeFile{}, opened.error};
    return {native(opened.value), {}};
  }

  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override {
    // O_NONBLOCK keeps open(2) from waiting for a FIFO's writer or a device;
    // on a regular file it changes nothing, so the reads need no other mode.
    return keep_if_regular(open_in(directory, name, O_RDONLY | O_NONBLOCK, 0));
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

  // Neither rename(2) nor unlink(2) asks for a file's own write permission:
  // a read-only file is replaced and removed as any other.
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override {
    return status_of(::renameat(descriptor(directory), from.c_str(), descriptor(directory), to.c_str()));
  }

  SysStatus remove_file(NativeFile directory, const std::string& name) override {
    return status_of(::unlinkat(descriptor(directory), name.c_str(), 0));
  }

  SysStatus query_status(NativeFile directory, const std::string& name) override {
    struct stat info;
    return status_of(::fstatat(descriptor(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW));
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
