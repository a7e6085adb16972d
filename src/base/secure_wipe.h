// Clearing secrets from memory in a way the compiler may not optimise out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavri {

// Overwrites `size` bytes at `data` with zeros.
void secure_wipe(void* data, std::size_t size) noexcept;

// Overwrites the whole buffer of `text` (its capacity, not only its size) and empties it.
void secure_wipe(std::string& text) noexcept;
void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Holds a secret text and wipes it when released.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string text) : text_(std::move(text)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { secure_wipe(text_); }

  std::string& get() { return text_; }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kavri
