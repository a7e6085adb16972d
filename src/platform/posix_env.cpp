// PosixEnv: the production Env, one thin wrapper per system call.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <stdio.h>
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

namespace kavri {
namespace {

SysStatus status_of(int rc) { return SysStatus{rc == 0 ? 0 : errno}; }

#if defined(__APPLE__)
int full_flush(int fd) { return ::fcntl(fd, F_FULLFSYNC) == -1 ? errno : 0; }
int plain_flush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
#endif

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

  SysStatus make_directory(const std::string& path, mode_t mode) override {
    return status_of(::mkdir(path.c_str(), mode));
  }

  SysStatus change_mode(const std::string& path, mode_t mode) override {
    return status_of(::chmod(path.c_str(), mode));
  }

  SysResult<int> open_file(const std::string& path, int flags, mode_t mode) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return {-1, errno};
    return {fd, 0};
  }

  void close_file(int fd) override { ::close(fd); }

  SysStatus change_file_mode(int fd, mode_t mode) override { return status_of(::fchmod(fd, mode)); }

  SysResult<std::uint64_t> file_size(int fd) override {
    struct stat info;
    if (::fstat(fd, &info) != 0) return {0, errno};
    return {static_cast<std::uint64_t>(info.st_size), 0};
  }

  SysResult<FileKind> file_kind(int fd) override {
    struct stat info;
    if (::fstat(fd, &info) != 0) return {FileKind::Other, errno};
    if (S_ISREG(info.st_mode)) return {FileKind::Regular, 0};
    return {S_ISDIR(info.st_mode) ? FileKind::Directory : FileKind::Other, 0};
  }

  SysResult<std::size_t> read_file(int fd, void* data, std::size_t size) override {
    ssize_t n = ::read(fd, data, size);
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
  }

  SysResult<std::size_t> write_file(int fd, const void* data, std::size_t size) override {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
  }

  SysStatus sync_file_data(int fd) override {
#if defined(__APPLE__)
    return flush_fully(fd, full_flush, plain_flush);
#else
    return status_of(::fdatasync(fd));
#endif
  }

  SysStatus sync_directory(int fd) override {
#if defined(__APPLE__)
    return flush_fully(fd, full_flush, plain_flush);
#else
    return status_of(::fsync(fd));
#endif
  }

  SysStatus lock_file(int fd) override { return status_of(::flock(fd, LOCK_EX)); }
  SysStatus unlock_file(int fd) override { return status_of(::flock(fd, LOCK_UN)); }

  SysStatus rename_file(const std::string& from, const std::string& to) override {
    return status_of(::rename(from.c_str(), to.c_str()));
  }

  SysStatus remove_file(const std::string& path) override { return status_of(::unlink(path.c_str())); }

  SysStatus query_status(const std::string& path) override {
    struct stat info;
    return status_of(::stat(path.c_str(), &info));
  }

  bool is_directory(const std::string& path) override {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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

  SysStatus secure_random(std::uint8_t* out, std::size_t size) override {
    // getentropy(3) serves at most 256 bytes per call.
    while (size > 0) {
      std::size_t chunk = size < 256 ? size : 256;
      if (::getentropy(out, chunk) != 0) return {errno};
      out += chunk;
      size -= chunk;
    }
    return {};
  }
};

}  // namespace

Env& default_env() {
  static PosixEnv env;
  return env;
}

}  // namespace kavri
