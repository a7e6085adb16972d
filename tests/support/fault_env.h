// An Env for tests: HOME points at a test directory (and XDG_DATA_HOME is unset
// whatever the test runner's environment holds), every file-system call is
// logged, and chosen calls fail with a chosen error. It models a power loss on
// the calls alone, so it works the same over every system's Env.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kavri::testing {

enum class Call {
  MakeDirectory,      // create_private_directory
  RestrictDirectory,  // open_private_directory, which opens and restricts
  OpenFile,           // open_lock_file, create_fresh_file, open_for_reading
  RestrictFile,       // restrict_file
  ReadFile,
  WriteFile,
  SyncFileData,
  SyncDirectory,
  LockFile,
  UnlockFile,
  ReplaceFile,
  RemoveFile,
  QueryStatus,
  SecureRandom,
};

// One logged call: what, and the path it named (for calls on an open file, the
// path it was opened with; for a name in an open directory, the directory's
// path joined with the name; for a replacement, "from -> to").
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
  // fails with the errno value `error` (see error_from_errno) without reaching
  // the system.
  void fail(Call call, int error, std::string path_suffix = "", int nth = 1) {
    faults_.push_back({call, std::move(path_suffix), nth, error, 0});
  }
  // What the variable reads as; nullopt leaves it unset.
  void set_variable(const std::string& name, std::optional<std::string> value) { variables_[name] = std::move(value); }
  void set_password_home(std::optional<std::string> home) {
    password_home_ = std::move(home);
    password_home_set_ = true;
  }

  // ---- Power loss, as LevelDB's fault-injection Env models it ----
  // From now on, keeps what a power loss would leave of `directory`: each
  // file's bytes as of its last data flush and the directory's entries as of
  // its last flush. What the directory holds now counts as durable.
  void track_power_loss(const std::string& directory);
  // The power goes at the `step`th logged call from now (1 = the next one):
  // that call and every later one fail with EIO and change nothing.
  void lose_power_at(int step) { lose_power_at_ = static_cast<int>(log_.size()) + step; }
  bool power_lost() const { return power_lost_; }
  // Makes the directory what a restart after the loss finds: the entries made,
  // replaced or removed since its last flush are undone, and each file holds
  // the bytes of its last data flush; with `garble`, the bytes written since
  // are not dropped but overwritten with noise. The power is back afterwards.
  void restart_after_power_loss(bool garble);

  const std::vector<LoggedCall>& log() const { return log_; }
  // How many logged calls of this kind named a path ending with the suffix.
  int count(Call call, const std::string& path_suffix = "") const;
  // Files and directories opened through this Env and not closed yet.
  std::size_t open_descriptors() const { return open_.size(); }

  std::optional<std::string> get_variable(const char* name) override;
  std::optional<std::string> password_home() override;
  SysStatus create_private_directory(const std::string& path) override;
  SysResult<NativeFile> open_private_directory(const std::string& path) override;
  SysStatus sync_directory(NativeFile directory) override;
  SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) override;
  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override;
  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override;
  void close_file(NativeFile file) override;
  SysStatus restrict_file(NativeFile file) override;
  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override;
  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override;
  SysStatus sync_file_data(NativeFile file) override;
  SysStatus lock_file(NativeFile file) override;
  SysStatus unlock_file(NativeFile file) override;
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override;
  SysStatus remove_file(NativeFile directory, const std::string& name) override;
  SysStatus query_status(NativeFile directory, const std::string& name) override;
  SysStatus secure_random(std::uint8_t* out, std::size_t size) override;

 private:
  struct Fault {
    Call call;
    std::string path_suffix;
    int nth;
    int error;
    int seen;
  };
  // Logs the call; the errno value it has to fail with (or kPretend), or 0.
  int enter(Call call, const std::string& path);
  std::string path_of(NativeFile file) const;
  std::string path_in(NativeFile directory, const std::string& name) const;
  SysResult<NativeFile> opened(const std::string& path, SysResult<NativeFile> file);

  std::map<std::string, std::optional<std::string>> variables_;
  std::optional<std::string> password_home_;
  bool password_home_set_ = false;
  std::vector<Fault> faults_;
  std::vector<LoggedCall> log_;
  std::map<std::intptr_t, std::string> open_;

  // ---- What a power loss leaves ----
  // Each file of the tracked directory has a number of its own, which follows
  // it through replacements; an open file knows the number it was opened with.
  using FileId = int;
  std::optional<std::string> tracked_name(const std::string& path) const;
  void note_opened(const std::string& path, NativeFile file);
  void note_replaced(const std::string& from, const std::string& to);
  void note_removed(const std::string& path);
  void record_durable_bytes(NativeFile file);

  std::string tracked_directory_;
  FileId next_id_ = 0;
  std::map<std::string, FileId> entries_;          // name -> file, as the directory holds them now
  std::map<std::string, FileId> durable_entries_;  // name -> file, as of the directory's last flush
  std::map<FileId, std::string> durable_bytes_;    // file -> bytes, as of its last data flush
  std::map<std::intptr_t, FileId> open_ids_;       // open file -> file
  int lose_power_at_ = 0;
  bool power_lost_ = false;
};

}  // namespace kavri::testing
