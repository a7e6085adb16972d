#include "fault_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kavri::testing {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int FaultEnv::count(Call call, const std::string& path_suffix) const {
  int n = 0;
  for (const LoggedCall& entry : log_) n += entry.call == call && ends_with(entry.path, path_suffix) ? 1 : 0;
  return n;
}

int FaultEnv::enter(Call call, const std::string& path) {
  log_.push_back({call, path});
  if (lose_power_at_ != 0 && static_cast<int>(log_.size()) >= lose_power_at_) power_lost_ = true;
  if (power_lost_) return EIO;
  int error = 0;
  for (Fault& fault : faults_) {
    if (fault.call == call && ends_with(path, fault.path_suffix) && ++fault.seen == fault.nth && error == 0) {
      error = fault.error;
    }
  }
  return error;
}

std::string FaultEnv::path_of(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? std::string("fd ") + std::to_string(fd) : it->second;
}

std::optional<std::string> FaultEnv::get_variable(const char* name) {
  auto it = variables_.find(name);
  return it != variables_.end() ? it->second : EnvWrapper::get_variable(name);
}

std::optional<std::string> FaultEnv::password_home() {
  return password_home_set_ ? password_home_ : EnvWrapper::password_home();
}

SysStatus FaultEnv::make_directory(const std::string& path, mode_t mode) {
  if (int e = enter(Call::MakeDirectory, path)) return {e == kPretend ? 0 : e};
  return EnvWrapper::make_directory(path, mode);
}

SysStatus FaultEnv::change_mode(const std::string& path, mode_t mode) {
  if (int e = enter(Call::ChangeMode, path)) return {e == kPretend ? 0 : e};
  return EnvWrapper::change_mode(path, mode);
}

SysResult<int> FaultEnv::open_file(const std::string& path, int flags, mode_t mode) {
  if (int e = enter(Call::OpenFile, path)) return {-1, e};
  SysResult<int> opened = EnvWrapper::open_file(path, flags, mode);
  if (opened.ok()) open_[opened.value] = path;
  return opened;
}

void FaultEnv::close_file(int fd) {
  open_.erase(fd);
  EnvWrapper::close_file(fd);
}

SysStatus FaultEnv::change_file_mode(int fd, mode_t mode) {
  if (int e = enter(Call::ChangeFileMode, path_of(fd))) return {e == kPretend ? 0 : e};
  return EnvWrapper::change_file_mode(fd, mode);
}

SysResult<std::size_t> FaultEnv::read_file(int fd, void* data, std::size_t size) {
  if (int e = enter(Call::ReadFile, path_of(fd))) return {0, e};
  return EnvWrapper::read_file(fd, data, size);
}

SysResult<std::size_t> FaultEnv::write_file(int fd, const void* data, std::size_t size) {
  if (int e = enter(Call::WriteFile, path_of(fd))) return {0, e};
  return EnvWrapper::write_file(fd, data, size);
}

SysStatus FaultEnv::sync_file_data(int fd) {
  if (int e = enter(Call::SyncFileData, path_of(fd))) return {e == kPretend ? 0 : e};
  SysStatus synced = EnvWrapper::sync_file_data(fd);
  if (synced.ok()) record_durable_bytes(fd);
  return synced;
}

SysStatus FaultEnv::sync_directory(int fd) {
  if (int e = enter(Call::SyncDirectory, path_of(fd))) return {e == kPretend ? 0 : e};
  SysStatus synced = EnvWrapper::sync_directory(fd);
  if (synced.ok()) record_durable_entries(fd);
  return synced;
}

SysStatus FaultEnv::lock_file(int fd) {
  if (int e = enter(Call::LockFile, path_of(fd))) return {e == kPretend ? 0 : e};
  return EnvWrapper::lock_file(fd);
}

SysStatus FaultEnv::unlock_file(int fd) {
  if (int e = enter(Call::UnlockFile, path_of(fd))) return {e == kPretend ? 0 : e};
  return EnvWrapper::unlock_file(fd);
}

SysStatus FaultEnv::rename_file(const std::string& from, const std::string& to) {
  if (int e = enter(Call::RenameFile, from + " -> " + to)) return {e == kPretend ? 0 : e};
  return EnvWrapper::rename_file(from, to);
}

SysStatus FaultEnv::remove_file(const std::string& path) {
  if (int e = enter(Call::RemoveFile, path)) return {e == kPretend ? 0 : e};
  return EnvWrapper::remove_file(path);
}

SysStatus FaultEnv::query_status(const std::string& path) {
  if (int e = enter(Call::QueryStatus, path)) return {e == kPretend ? 0 : e};
  return EnvWrapper::query_status(path);
}

SysStatus FaultEnv::secure_random(std::uint8_t* out, std::size_t size) {
  if (int e = enter(Call::SecureRandom, "")) return {e == kPretend ? 0 : e};
  return EnvWrapper::secure_random(out, size);
}

namespace {

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The regular files of a directory, by name.
std::map<std::string, ino_t> entries_of(const std::string& directory) {
  std::map<std::string, ino_t> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) entries[entry.path().filename().string()] = inode_of(entry.path());
  }
  return entries;
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void FaultEnv::track_power_loss(const std::string& directory) {
  tracked_directory_ = directory;
  durable_entries_ = entries_of(directory);
  durable_bytes_.clear();
  for (const auto& [name, inode] : durable_entries_) durable_bytes_[inode] = bytes_of(directory + "/" + name);
}

void FaultEnv::record_durable_bytes(int fd) {
  struct stat info;
  if (tracked_directory_.empty() || ::fstat(fd, &info) != 0) return;
  // The file is read under a name it has now.
  for (const auto& [name, inode] : entries_of(tracked_directory_)) {
    if (inode == info.st_ino) durable_bytes_[inode] = bytes_of(tracked_directory_ + "/" + name);
  }
}

void FaultEnv::record_durable_entries(int fd) {
  struct stat info;
  if (tracked_directory_.empty() || ::fstat(fd, &info) != 0 || info.st_ino != inode_of(tracked_directory_)) return;
  durable_entries_ = entries_of(tracked_directory_);
}

void FaultEnv::restart_after_power_loss(bool garble) {
  const std::map<std::string, ino_t> now = entries_of(tracked_directory_);
  std::map<std::string, std::string> restored;
  for (const auto& [name, inode] : durable_entries_) {
    // A file whose data was never flushed comes back empty.
    std::string bytes = durable_bytes_.count(inode) != 0 ? durable_bytes_.at(inode) : std::string();
    if (garble) {
      for (const auto& [current_name, current_inode] : now) {
        if (current_inode != inode) continue;
        const std::string written = bytes_of(tracked_directory_ + "/" + current_name);
        if (written.size() > bytes.size()) bytes.resize(written.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
          if (i >= durable_bytes_[inode].size() || written[i] != durable_bytes_[inode][i]) {
            bytes[i] = static_cast<char>(0xA5 ^ i);
          }
        }
      }
    }
    restored[name] = std::move(bytes);
  }
  for (const auto& [name, inode] : now) std::filesystem::remove(tracked_directory_ + "/" + name);
  for (const auto& [name, bytes] : restored) {
    const std::string path = tracked_directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  track_power_loss(tracked_directory_);
  lose_power_at_ = 0;
  power_lost_ = false;
}

}  // namespace kavri::testing
