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

// Stable: of equal keys, the one written last stays last. Objects are mostly
// small, where insertion needs no buffer and beats a merge sort. Large ones
// mostly come in long runs (item-1 … item-9, item-10 … item-99, …), which are
// merged; keys in little order get a merge sort.
void sort_by_key(KeyedMember* begin, KeyedMember* end, std::vector<std::size_t>& bounds,
                 std::vector<KeyedMember>& buffer) {
  const auto size = static_cast<std::size_t>(end - begin);
  if (size > 32) {
    if (bounds.size() - 1 > size / 16) {
      std::stable_sort(begin, end, member_less);
    } else {
      merge_runs(begin, bounds, buffer);
    }
    return;
  }
  for (KeyedMember* it = begin + 1; it < end; ++it) {
    const KeyedMember moving = *it;
    KeyedMember* hole = it;
    for (; hole != begin && key_less(moving, hole[-1]); --hole) *hole = hole[-1];
    *hole = moving;
  }
}

}  // namespace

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
