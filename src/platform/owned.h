// The owner of a native handle, one kind per instance of the template: it
// closes the handle when it lets go of it. `Kind` names the handle's type, the
// value that holds none, whether a value is a handle and how one is closed:
// OwnedFd (owned_fd.h) for a POSIX descriptor, OwnedHandle (owned_handle.h)
// for a Windows handle. Above the Env a file is a NativeFile owned by a
// FileHandle (file.h).
#pragma once

#include <utility>

namespace kavri {

template <class Kind>
class Owned {
 public:
  using Value = typename Kind::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, Kind::none())) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, Kind::none());
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Value get() const { return value_; }
  bool valid() const { return Kind::valid(value_); }
  // Where a call that makes a handle puts it; the handle held before is closed.
  Value* out() {
    reset();
    return &value_;
  }
  // Hands the handle to a caller that closes it itself.
  Value release() { return std::exchange(value_, Kind::none()); }
  // Closes the handle now; a failure to close is of no use to anyone here.
  void reset() {
    if (valid()) Kind::close(value_);
    value_ = Kind::none();
  }

 private:
  Value value_ = Kind::none();
};

}  // namespace kavri
