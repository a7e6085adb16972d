// The one owner of a Windows kernel handle (a file, a directory, a token, a
// pipe end, a process): closed when its owner lets go of it. Above the Env a
// file is a NativeFile owned by a FileHandle (file.h).
#pragma once

#include <windows.h>

#include <utility>

namespace kavri {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // Where a call that makes a handle puts it; the handle held before is closed.
  HANDLE* out() {
    reset();
    return &handle_;
  }
  // Calls that make a handle answer either null or INVALID_HANDLE_VALUE when they fail.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Hands the handle to a caller that closes it itself.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the handle now; a failure to close is of no use to anyone here.
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace kavri
