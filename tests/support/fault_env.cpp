#include "fault_env.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/path.h"
#include "platform/system_error.h"

namespace kavri::testing {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The outcome of a call that a fault stopped: success for kPretend, else the error.
SysStatus faulted(int error) { return {error == kPretend ? SystemError{} : error_from_errno(error)}; }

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

std::string FaultEnv::path_of(NativeFile file) const {
  auto it = open_.find(file.value);
  return it == open_.end() ? "file " + std::to_string(file.value) : it->second;
}

std::string FaultEnv::path_in(NativeFile directory, const std::string& name) const {
  return join_path(path_of(directory), name);
}

SysResult<NativeFile> FaultEnv::opened(const std::string& path, SysResult<NativeFile> file) {
  if (!file.ok()) return file;
  open_[file.value.value] = path;
  note_opened(path, file.value);
  return file;
}

std::optional<std::string> FaultEnv::get_variable(const char* name) {
  auto it = variables_.find(name);
  return it != variables_.end() ? it->second : EnvWrapper::get_variable(name);
}

std::optional<std::string> FaultEnv::password_home() {
  return password_home_set_ ? password_home_ : EnvWrapper::password_home();
}

SysStatus FaultEnv::create_private_directory(const std::string& path) {
  if (int e = enter(Call::MakeDirectory, path)) return faulted(e);
  return EnvWrapper::create_private_directory(path);
}

// A directory is no file of the power-loss model: `opened` notes only names
// below the tracked directory.
SysResult<NativeFile> FaultEnv::open_private_directory(const std::string& path) {
  if (int e = enter(Call::RestrictDirectory, path)) {
    return {NativeFile{}, e == kPretend ? error_from_errno(EIO) : error_from_errno(e)};
  }
  return opened(path, EnvWrapper::open_private_directory(path));
}

SysStatus FaultEnv::sync_directory(NativeFile directory) {
  const std::string path = path_of(directory);
  if (int e = enter(Call::SyncDirectory, path)) return faulted(e);
  SysStatus synced = EnvWrapper::sync_directory(directory);
  if (synced.ok() && path == tracked_directory_) durable_entries_ = entries_;
  return synced;
}

SysResult<NativeFile> FaultEnv::open_lock_file(NativeFile directory, const std::string& name) {
  const std::string path = path_in(directory, name);
  if (int e = enter(Call::OpenFile, path)) return {NativeFile{}, error_from_errno(e)};
  return opened(path, EnvWrapper::open_lock_file(directory, name));
}

SysResult<NativeFile> FaultEnv::create_fresh_file(NativeFile directory, const std::string& name) {
  const std::string path = path_in(directory, name);
  if (int e = enter(Call::OpenFile, path)) return {NativeFile{}, error_from_errno(e)};
  return opened(path, EnvWrapper::create_fresh_file(directory, name));
}

SysResult<NativeFile> FaultEnv::open_for_reading(NativeFile directory, const std::string& name) {
  const std::string path = path_in(directory, name);
  if (int e = enter(Call::OpenFile, path)) return {NativeFile{}, error_from_errno(e)};
  return opened(path, EnvWrapper::open_for_reading(directory, name));
}

void FaultEnv::close_file(NativeFile file) {
  open_.erase(file.value);
  open_ids_.erase(file.value);
  EnvWrapper::close_file(file);
}

SysStatus FaultEnv::restrict_file(NativeFile file) {
  if (int e = enter(Call::RestrictFile, path_of(file))) return faulted(e);
  return EnvWrapper::restrict_file(file);
}

SysResult<std::size_t> FaultEnv::read_file(NativeFile file, void* data, std::size_t size) {
  if (int e = enter(Call::ReadFile, path_of(file))) return {0, error_from_errno(e)};
  return EnvWrapper::read_file(file, data, size);
}

SysResult<std::size_t> FaultEnv::write_file(NativeFile file, const void* data, std::size_t size) {
  if (int e = enter(Call::WriteFile, path_of(file))) return {0, error_from_errno(e)};
  return EnvWrapper::write_file(file, data, size);
}

SysStatus FaultEnv::sync_file_data(NativeFile file) {
  if (int e = enter(Call::SyncFileData, path_of(file))) return faulted(e);
  SysStatus synced = EnvWrapper::sync_file_data(file);
  if (synced.ok()) record_durable_bytes(file);
  return synced;
}

SysStatus FaultEnv::lock_file(NativeFile file) {
  if (int e = enter(Call::LockFile, path_of(file))) return faulted(e);
  return EnvWrapper::lock_file(file);
}

SysStatus FaultEnv::unlock_file(NativeFile file) {
  if (int e = enter(Call::UnlockFile, path_of(file))) return faulted(e);
  return EnvWrapper::unlock_file(file);
}

SysStatus FaultEnv::replace_file(NativeFile directory, const std::string& from, const std::string& to) {
  const std::string from_path = path_in(directory, from), to_path = path_in(directory, to);
  if (int e = enter(Call::ReplaceFile, from_path + " -> " + to_path)) return faulted(e);
  SysStatus replaced = EnvWrapper::replace_file(directory, from, to);
  if (replaced.ok()) note_replaced(from_path, to_path);
  return replaced;
}

SysStatus FaultEnv::remove_file(NativeFile directory, const std::string& name) {
  const std::string path = path_in(directory, name);
  if (int e = enter(Call::RemoveFile, path)) return faulted(e);
  SysStatus removed = EnvWrapper::remove_file(directory, name);
  if (removed.ok()) note_removed(path);
  return removed;
}

SysStatus FaultEnv::query_status(NativeFile directory, const std::string& name) {
  const std::string path = path_in(directory, name);
  if (int e = enter(Call::QueryStatus, path)) return faulted(e);
  return EnvWrapper::query_status(directory, name);
}

SysStatus FaultEnv::secure_random(std::uint8_t* out, std::size_t size) {
  if (int e = enter(Call::SecureRandom, "")) return faulted(e);
  return EnvWrapper::secure_random(out, size);
}

// ---- Power loss ----

namespace {

// The names of a directory's regular files.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> FaultEnv::tracked_name(const std::string& path) const {
  if (tracked_directory_.empty() || !path.starts_with(tracked_directory_ + "/")) return std::nullopt;
  return path.substr(tracked_directory_.size() + 1);
}

void FaultEnv::note_opened(const std::string& path, NativeFile file) {
  std::optional<std::string> name = tracked_name(path);
  if (!name) return;
  // A name the model does not hold is a file that the opening made.
  auto [entry, made] = entries_.try_emplace(*name, next_id_);
  if (made) ++next_id_;
  open_ids_[file.value] = entry->second;
}

void FaultEnv::note_replaced(const std::string& from, const std::string& to) {
  std::optional<std::string> from_name = tracked_name(from), to_name = tracked_name(to);
  if (!from_name || !to_name || entries_.count(*from_name) == 0) return;
  entries_[*to_name] = entries_.at(*from_name);
  entries_.erase(*from_name);
}

void FaultEnv::note_removed(const std::string& path) {
  if (std::optional<std::string> name = tracked_name(path)) entries_.erase(*name);
}

void FaultEnv::record_durable_bytes(NativeFile file) {
  auto id = open_ids_.find(file.value);
  if (id == open_ids_.end()) return;
  // The file is read under a name it has now.
  for (const auto& [name, entry_id] : entries_) {
    if (entry_id == id->second) durable_bytes_[entry_id] = bytes_of(tracked_directory_ + "/" + name);
  }
}

void FaultEnv::track_power_loss(const std::string& directory) {
  tracked_directory_ = directory;
  entries_.clear();
  durable_bytes_.clear();
  open_ids_.clear();
  for (const std::string& name : names_in(directory)) {
    durable_bytes_[next_id_] = bytes_of(directory + "/" + name);
    entries_[name] = next_id_++;
  }
  durable_entries_ = entries_;
}

void FaultEnv::restart_after_power_loss(bool garble) {
  std::map<std::string, std::string> restored;
  for (const auto& [name, id] : durable_entries_) {
    // A file whose data was never flushed comes back empty.
    const std::string durable = durable_bytes_.count(id) != 0 ? durable_bytes_.at(id) : std::string();
    std::string bytes = durable;
    for (const auto& [current_name, current_id] : entries_) {
      if (!garble || current_id != id) continue;
      const std::string written = bytes_of(tracked_directory_ + "/" + current_name);
      if (written.size() > bytes.size()) bytes.resize(written.size());
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (i >= durable.size() || written[i] != durable[i]) bytes[i] = static_cast<char>(0xA5 ^ i);
      }
    }
    restored[name] = std::move(bytes);
  }
  for (const std::string& name : names_in(tracked_directory_)) std::filesystem::remove(tracked_directory_ + "/" + name);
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
