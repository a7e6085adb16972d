// The one owner of a POSIX file descriptor below the Env: the Env's own calls,
// child processes and the socket probe keep every descriptor they open in one.
// Above the Env a file is a NativeFile owned by a FileHandle (file.h).
#pragma once

#include <unistd.h>

#include <utility>

#include "platform/env.h"

namespace kavri {

// A file descriptor that is closed when its owner lets go of it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  // The descriptor as Env's calls take it.
  NativeFile native() const { return NativeFile{fd_}; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to a caller that closes it itself.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now; a failure to close is of no use to anyone here.
  // Not repeated on EINTR: the descriptor is gone whatever close reports.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace kavri
