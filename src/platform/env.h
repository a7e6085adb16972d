// Env: the one seam between the helper and the operating system.
//
// Every system call the store, the keys and the dialog need goes through an Env,
// and nothing else does: the services built above the system calls (the
// credential store, the dialog) come to the handlers apart from it. PosixEnv
// forwards to the real system; tests derive from EnvWrapper and override a
// single call to inject a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavri {

// The outcome of one system call: 0, or the errno it failed with.
struct [[nodiscard]] SysStatus {
  int error = 0;
  bool ok() const { return error == 0; }
};

// What fstat(2) finds behind an open file.
enum class FileKind { Regular, Directory, Other };

// A system call's value, or the errno it failed with.
template <class T>
struct [[nodiscard]] SysResult {
  T value{};
  int error = 0;
  bool ok() const { return error == 0; }
};

class Env {
 public:
  virtual ~Env() = default;

  // ---- Identity ----
  // The value of an environment variable; nullopt when unset.
  virtual std::optional<std::string> get_variable(const char* name) = 0;
  // The home directory that the password database records for the real user
  // id; nullopt when the look-up fails or finds no entry.
  virtual std::optional<std::string> password_home() = 0;

  // ---- File system ----
  virtual SysStatus make_directory(const std::string& path, mode_t mode) = 0;
  virtual SysStatus change_mode(const std::string& path, mode_t mode) = 0;
  // open(2); O_CLOEXEC is always added.
  virtual SysResult<int> open_file(const std::string& path, int flags, mode_t mode) = 0;
  virtual void close_file(int fd) = 0;
  virtual SysStatus change_file_mode(int fd, mode_t mode) = 0;
  // The size of an open file, as fstat(2) reports it.
  virtual SysResult<std::uint64_t> file_size(int fd) = 0;
  // The kind of an open file, as fstat(2) reports it.
  virtual SysResult<FileKind> file_kind(int fd) = 0;
  // One read(2) or write(2); callers loop over short counts and EINTR.
  virtual SysResult<std::size_t> read_file(int fd, void* data, std::size_t size) = 0;
  virtual SysResult<std::size_t> write_file(int fd, const void* data, std::size_t size) = 0;
  // Flushes the file's data to permanent storage: F_FULLFSYNC on Apple, or
  // fsync(2) where the file system refuses it (see full_sync.h); fdatasync(2)
  // elsewhere.
  virtual SysStatus sync_file_data(int fd) = 0;
  // Flushes a directory's entries: as sync_file_data on Apple, fsync(2) elsewhere.
  virtual SysStatus sync_directory(int fd) = 0;
  // flock(2): exclusive, waiting as long as it takes; and its release.
  virtual SysStatus lock_file(int fd) = 0;
  virtual SysStatus unlock_file(int fd) = 0;
  virtual SysStatus rename_file(const std::string& from, const std::string& to) = 0;
  virtual SysStatus remove_file(const std::string& path) = 0;
  // stat(2), following symbolic links; only success or the errno matter.
  virtual SysStatus query_status(const std::string& path) = 0;
  // Whether stat(2) finds a directory at the path (symbolic links followed).
  virtual bool is_directory(const std::string& path) = 0;

  // ---- Secure random source ----
  virtual SysStatus secure_random(std::uint8_t* out, std::size_t size) = 0;

  // ---- Memory ----
  // A hint that a large buffer not yet touched is best backed by huge pages
  // (madvise(2)), so that filling it takes a fault per 2 MiB rather than per
  // 4 KiB. Only whole huge pages within it are advised; nothing is reported.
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
  SysStatus make_directory(const std::string& path, mode_t mode) override { return target_.make_directory(path, mode); }
  SysStatus change_mode(const std::string& path, mode_t mode) override { return target_.change_mode(path, mode); }
  SysResult<int> open_file(const std::string& path, int flags, mode_t mode) override {
    return target_.open_file(path, flags, mode);
  }
  void close_file(int fd) override { target_.close_file(fd); }
  SysStatus change_file_mode(int fd, mode_t mode) override { return target_.change_file_mode(fd, mode); }
  SysResult<std::uint64_t> file_size(int fd) override { return target_.file_size(fd); }
  SysResult<FileKind> file_kind(int fd) override { return target_.file_kind(fd); }
  void prefer_huge_pages(void* data, std::size_t size) override { target_.prefer_huge_pages(data, size); }
  SysResult<std::size_t> read_file(int fd, void* data, std::size_t size) override {
    return target_.read_file(fd, data, size);
  }
  SysResult<std::size_t> write_file(int fd, const void* data, std::size_t size) override {
    return target_.write_file(fd, data, size);
  }
  SysStatus sync_file_data(int fd) override { return target_.sync_file_data(fd); }
  SysStatus sync_directory(int fd) override { return target_.sync_directory(fd); }
  SysStatus lock_file(int fd) override { return target_.lock_file(fd); }
  SysStatus unlock_file(int fd) override { return target_.unlock_file(fd); }
  SysStatus rename_file(const std::string& from, const std::string& to) override {
    return target_.rename_file(from, to);
  }
  SysStatus remove_file(const std::string& path) override { return target_.remove_file(path); }
  SysStatus query_status(const std::string& path) override { return target_.query_status(path); }
  bool is_directory(const std::string& path) override { return target_.is_directory(path); }
  SysStatus secure_random(std::uint8_t* out, std::size_t size) override { return target_.secure_random(out, size); }

 private:
  Env& target_;
};

}  // namespace kavri
