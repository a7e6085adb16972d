// An open file descriptor that is closed through its Env on every path.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/stream_io.h"

namespace kavri {

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(Env& env, int fd) : env_(&env), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : env_(other.env_), fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      env_ = other.env_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) env_->close_file(std::exchange(fd_, -1));
  }

 private:
  Env* env_ = nullptr;
  int fd_ = -1;
};

// Env::open_file with the descriptor owned by a FileHandle.
SysResult<FileHandle> open_handle(Env& env, const std::string& path, int flags, mode_t mode);

// Opens a regular file for reading. Nothing at the path can make this wait: a
// FIFO or a device is opened without blocking and then refused, with EINVAL
// (what read(2) reports for a file unsuitable for reading); a directory with
// EISDIR, as reading it would.
SysResult<FileHandle> open_regular_file(Env& env, const std::string& path);

// Flushes a directory's entries (the files made, renamed and removed in it),
// through a descriptor opened for that alone.
SysStatus sync_directory_at(Env& env, const std::string& path);

}  // namespace kavri
