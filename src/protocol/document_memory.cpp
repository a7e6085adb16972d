#include "protocol/document_memory.h"

#include <cstdint>

namespace kavri {
namespace {

// Below this, the arena's own small blocks do well.
constexpr std::size_t kLargeText = std::size_t{1} << 20;

// A document's values take about twice its compact text (each member 32
// bytes beside its name and value); beyond that the arena grows as usual.
constexpr std::size_t kValuesPerTextByte = 2;

}  // namespace

bool reserve_document_memory(Env& env, json::Arena& arena, std::size_t text_size) {
  if (text_size < kLargeText) return true;
  if (text_size > SIZE_MAX / kValuesPerTextByte) return false;
  std::span<char> block = arena.try_reserve(text_size * kValuesPerTextByte);
  if (block.data() == nullptr) return false;
  env.prefer_huge_pages(block.data(), block.size());
  return true;
}

}  // namespace kavri
