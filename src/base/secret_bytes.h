// Memory that held key or plaintext bytes is overwritten before it is given back.
//
// Wiped: the master key and its base64 text; the request text, which may carry
// a state, and every smaller buffer a growing read leaves behind; the state
// file as read and decrypted in place; the sealing (serialised, then
// encrypted in place); every byte handed out by a document's arena (the
// values of a request or a state); the writer's buffer when it grows, and the
// response line's last piece. Not wiped: what libcrypto, libsecret and the
// kernel's pipe buffers hold, and short texts copied on the stack (libgcrypt
// wipes a cipher context, with its key schedule, when it is closed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavri {

// Overwrites `size` bytes with zeros in a way the compiler may not drop. The
// system's own call does it, so it is defined in platform/wipe_memory.cpp.
void wipe_memory(void* data, std::size_t size) noexcept;

// Gives `bytes` room for `capacity` bytes in all. When that takes a larger
// buffer, the new one is had first, the text copied into it and the old one
// wiped before it is given back, so growing leaves no copy behind. False, with
// `bytes` unchanged, when the memory cannot be had.
[[nodiscard]] bool reserve_wiping(std::string& bytes, std::size_t capacity) noexcept;

// A byte string that is wiped, over its whole capacity, when released.
// Growing it may leave an earlier, smaller copy behind: reserve first where
// the final size is known.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::string& bytes() noexcept { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

  // Zeros every byte the string owns and empties it; its storage is kept.
  void wipe() noexcept {
    wipe_memory(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  // Wipes it and makes room for exactly `size` bytes: storage too small is
  // given back first, since growing a string in place may double it. False,
  // with the string empty, when the memory cannot be had.
  [[nodiscard]] bool wipe_and_reserve(std::size_t size) noexcept {
    wipe();
    if (bytes_.capacity() >= size) return true;
    std::string().swap(bytes_);
    return reserve_wiping(bytes_, size);
  }

 private:
  std::string bytes_;
};

}  // namespace kavri
