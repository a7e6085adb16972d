#include "protocol/json_member_order.h"

#include <iterator>

namespace kavri::json {
namespace {

bool member_less(const KeyedMember& a, const KeyedMember& b) { return key_less(a, b); }

// Stable merges of neighbouring ascending runs, pairwise, until one is left.
void merge_runs(KeyedMember* begin, std::vector<std::size_t>& bounds, std::vector<KeyedMember>& buffer) {
  while (bounds.size() > 2) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 2 < bounds.size(); i += 2) {
      buffer.clear();
      std::merge(begin + bounds[i], begin + bounds[i + 1], begin + bounds[i + 1], begin + bounds[i + 2],
                 std::back_inserter(buffer), member_less);
      std::copy(buffer.begin(), buffer.end(), begin + bounds[i]);
      bounds[kept++] = bounds[i];
    }
    if (bounds.size() % 2 == 0) bounds[kept++] = bounds[bounds.size() - 2];
    bounds[kept++] = bounds.back();
    bounds.resize(kept);
  }
}

// Stable: of equal keys, the one written last stays last. Large objects
// mostly come in long runs (item-1 … item-9, item-10 … item-99, …), which are
// merged; keys in little order get a merge sort.
void sort_by_key(KeyedMember* begin, KeyedMember* end, std::vector<std::size_t>& bounds,
                 std::vector<KeyedMember>& buffer) {
  const auto size = static_cast<std::size_t>(end - begin);
  if (bounds.size() - 1 > size / 16) {
    std::stable_sort(begin, end, member_less);
  } else {
    merge_runs(begin, bounds, buffer);
  }
}

}  // namespace

namespace {

// Whether `members` have exactly the keys of the entry, in its order.
template <class Entry>
bool same_keys(const Entry& entry, const KeyedMember* members, std::size_t count) {
  if (entry.count != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = members[i].member.key;
    if (entry.prefixes[i] != members[i].prefix || entry.keys[i].size() != key.size()) return false;
  }
  // Equal prefixes and sizes are equal keys up to eight bytes.
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = members[i].member.key;
    if (key.size() > 8 && std::memcmp(entry.keys[i].data() + 8, key.data() + 8, key.size() - 8) != 0) return false;
  }
  return true;
}

}  // namespace

std::span<const std::uint8_t> MemberOrders::order(const KeyedMember* members, std::size_t count) {
  const std::uint64_t first = members[0].prefix;
  const std::uint64_t mixed = (first ^ (first >> 29) ^ (first >> 47) ^ count) * 0x9E3779B97F4A7C15ull;
  Entry& entry = entries_[mixed >> 61];
  static_assert(kEntries == 8);
  if (same_keys(entry, members, count)) return {entry.order.data(), entry.kept};

  // Insertion of the indices by key, stable: of equal keys the one read last ends last.
  std::array<std::uint8_t, kMaxMembers> sorted;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t hole = i;
    for (; hole != 0 && key_less(members[i], members[sorted[hole - 1]]); --hole) sorted[hole] = sorted[hole - 1];
    sorted[hole] = static_cast<std::uint8_t>(i);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Sorted, a key that is not below the next one is the same key.
    if (i + 1 != count && !key_less(members[sorted[i]], members[sorted[i + 1]])) continue;
    entry.order[kept++] = sorted[i];
  }
  for (std::size_t i = 0; i < count; ++i) {
    entry.prefixes[i] = members[i].prefix;
    entry.keys[i] = members[i].member.key;
  }
  entry.count = count;
  entry.kept = kept;
  return {entry.order.data(), kept};
}

KeyedMember* order_members(KeyedMember* begin, KeyedMember* end, std::vector<std::size_t>& bounds,
                           std::vector<KeyedMember>& buffer) {
  sort_by_key(begin, end, bounds, buffer);
  KeyedMember* kept = begin;
  for (KeyedMember* it = begin; it != end; ++it) {
    // Sorted, a key that is not below the next one is the same key.
    if (it + 1 != end && !key_less(*it, it[1])) continue;
    *kept++ = *it;
  }
  return kept;
}

}  // namespace kavri::json
