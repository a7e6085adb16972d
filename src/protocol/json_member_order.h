// The reader's ordering of an object's members: by key bytes, the last of
// equal keys kept. Each pending member carries the first eight bytes of its
// key as a number, so that most comparisons are one integer comparison.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/json.h"

namespace kavri::json {

struct KeyedMember {
  std::uint64_t prefix;
  Member member;
};

// The first eight bytes of `key`, zero-padded, as a number that orders as the bytes do.
inline std::uint64_t key_prefix(std::string_view key) {
  const char* bytes = key.data();
  const std::size_t size = key.size();
  if (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  if (size >= 4) {
    // Two overlapping four-byte words, each put at its bytes' place.
    std::uint32_t head, last;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&last, bytes + size - 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      head = __builtin_bswap32(head);
      last = __builtin_bswap32(last);
    }
    return std::uint64_t{head} << 32 | std::uint64_t{last} << (64 - 8 * size);
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < size; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (56 - 8 * i);
  return prefix;
}

// Byte order of keys; most keys are short and differ early, where a plain
// loop beats a call to memcmp.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Keys of equal prefixes that both hold eight bytes differ after them, if at all.
inline std::size_t known_equal(const KeyedMember& a, const KeyedMember& b) {
  return std::min<std::size_t>({a.member.key.size(), b.member.key.size(), 8});
}

inline bool key_less(const KeyedMember& a, const KeyedMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const std::size_t skip = known_equal(a, b);
  return key_less(a.member.key.substr(skip), b.member.key.substr(skip));
}

// The orders of small objects' members. A state holds many objects with the
// same keys in the same order (the entries of one collection): an object
// whose keys, in the order read, are those of an object met before takes
// that object's order instead of being sorted again.
class MemberOrders {
 public:
  // Objects of up to this many members are ordered here.
  static constexpr std::size_t kMaxMembers = 32;

  // The indices of the `count` members read, in key order (stable), with
  // only the last of equal keys; valid until the next call.
  std::span<const std::uint8_t> order(const KeyedMember* members, std::size_t count);

 private:
  struct Entry {
    std::size_t count = 0;  // 0 while the entry holds no order
    std::size_t kept = 0;
    std::array<std::uint64_t, kMaxMembers> prefixes;
    std::array<std::string_view, kMaxMembers> keys;
    std::array<std::uint8_t, kMaxMembers> order;
  };
  static constexpr std::size_t kEntries = 8;

  std::array<Entry, kEntries> entries_{};
};

// Sorts the members of an object larger than MemberOrders takes stably by key
// and keeps only the last of equal keys;
// returns the end of what is kept. `bounds` holds the start of every
// ascending run of keys and the end (offsets from `begin`); `buffer` is scratch.
KeyedMember* order_members(KeyedMember* begin, KeyedMember* end, std::vector<std::size_t>& bounds,
                           std::vector<KeyedMember>& buffer);

}  // namespace kavri::json
