// An Env for tests: HOME points at a test directory (and XDG_DATA_HOME is unset
// whatever the test runner's environment holds), every file-system call is
// logged, and chosen calls fail with a chosen errno.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kavri::testing {

enum class Call {
  MakeDirectory,
  ChangeMode,
  OpenFile,
  ChangeFileMode,
  ReadFile,
  WriteFile,
  SyncFileData,
  SyncDirectory,
  LockFile,
  UnlockFile,
  RenameFile,
  RemoveFile,
  QueryStatus,
  SecureRandom,
};

// One logged call: what, and the path it named (for descriptor calls, the
// path the descriptor was opened with; for a rename, "from -> to").
struct LoggedCall {
  Call call;
  std::string path;
};

// Given as the error of a fault: the call reports success without reaching the system.
inline constexpr int kPretend = -1;

class FaultEnv : public EnvWrapper {
 public:
  // `home` is what HOME reads as; nullopt leaves HOME unset.
  explicit FaultEnv(std::optional<std::string> home, Env& target = default_env())
      : EnvWrapper(target), variables_{{"HOME", std::move(home)}, {"XDG_DATA_HOME", std::nullopt}} {}

  // The `nth` call (1 = first) of `call` whose path ends with `path_suffix`
  // fails with `error` without reaching the system.
  void fail(Call call, int error, std::string path_suffix = "", int nth = 1) {
    faults_.push_back({call, std::move(path_suffix), nth, error, 0});
  }
  // What the variable reads as; nullopt leaves it unset.
  void set_variable(const std::string& name, std::optional<std::string> value) {
    variables_[name] = std::move(value);
  }
  void set_password_home(std::optional<std::string> home) {
    password_home_ = std::move(home);
    password_home_set_ = true;
  }

  const std::vector<LoggedCall>& log() const { return log_; }
  // How many logged calls of this kind named a path ending with the suffix.
  int count(Call call, const std::string& path_suffix = "") const;
  // Descriptors opened through this Env and not closed yet.
  std::size_t open_descriptors() const { return open_.size(); }

  std::optional<std::string> get_variable(const char* name) override;
  std::optional<std::string> password_home() override;
  SysStatus make_directory(const std::string& path, mode_t mode) override;
  SysStatus change_mode(const std::string& path, mode_t mode) override;
  SysResult<int> open_file(const std::string& path, int flags, mode_t mode) override;
  void close_file(int fd) override;
  SysStatus change_file_mode(int fd, mode_t mode) override;
  SysResult<std::size_t> read_file(int fd, void* data, std::size_t size) override;
  SysResult<std::size_t> write_file(int fd, const void* data, std::size_t size) override;
  SysStatus sync_file_data(int fd) override;
  SysStatus sync_directory(int fd) override;
  SysStatus lock_file(int fd) override;
  SysStatus unlock_file(int fd) override;
  SysStatus rename_file(const std::string& from, const std::string& to) override;
  SysStatus remove_file(const std::string& path) override;
  SysStatus query_status(const std::string& path) override;
  SysStatus secure_random(std::uint8_t* out, std::size_t size) override;

 private:
  struct Fault {
    Call call;
    std::string path_suffix;
    int nth;
    int error;
    int seen;
  };
  // Logs the call; the errno it has to fail with, or 0.
  int enter(Call call, const std::string& path);
  std::string path_of(int fd) const;

  std::map<std::string, std::optional<std::string>> variables_;
  std::optional<std::string> password_home_;
  bool password_home_set_ = false;
  std::vector<Fault> faults_;
  std::vector<LoggedCall> log_;
  std::map<int, std::string> open_;
};

}  // namespace kavri::testing
