#include "fault_env.h"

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
  return EnvWrapper::sync_file_data(fd);
}

SysStatus FaultEnv::sync_directory(int fd) {
  if (int e = enter(Call::SyncDirectory, path_of(fd))) return {e == kPretend ? 0 : e};
  return EnvWrapper::sync_directory(fd);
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

}  // namespace kavri::testing
