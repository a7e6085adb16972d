// An open file that is closed through its Env on every path.
#pragma once

#include <utility>

#include "platform/env.h"

namespace kavri {

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(Env& env, NativeFile file) : env_(&env), file_(file) {}
  FileHandle(FileHandle&& other) noexcept : env_(other.env_), file_(std::exchange(other.file_, NativeFile{})) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      env_ = other.env_;
      file_ = std::exchange(other.file_, NativeFile{});
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  NativeFile get() const { return file_; }
  bool is_open() const { return file_.valid(); }
  void close() {
    if (file_.valid()) env_->close_file(std::exchange(file_, NativeFile{}));
  }

 private:
  Env* env_ = nullptr;
  NativeFile file_;
};

// A file that one of Env's opening calls gave, owned by a FileHandle.
inline SysResult<FileHandle> owned(Env& env, SysResult<NativeFile> opened) {
  if (!opened.ok()) return {FileHandle(), opened.error};
  return {FileHandle(env, opened.value), {}};
}

}  // namespace kavri
