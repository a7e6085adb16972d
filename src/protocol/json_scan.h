// Finding the bytes of string content that JSON text cannot hold as they are:
// the quote, the backslash and the control characters. The reader stops at
// them, the writer escapes them.
#pragma once

#include <bit>
#include <cstdint>

// The vector fast paths: SSE2 where the compiler targets it, unless the build
// asks for the portable code only (KAVRI_NO_SIMD). Every fast path is guarded
// by KAVRI_JSON_SSE2, never by the compiler's own macros.
#if defined(__SSE2__) && !defined(KAVRI_NO_SIMD)
#define KAVRI_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace kavri::json {

// The escapes of two characters: the letter after the backslash and the byte
// it stands for. The writer uses them all; the reader also takes "\/".
struct ShortEscape {
  char letter;
  char byte;
};
inline constexpr ShortEscape kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                                {'n', '\n'}, {'r', '\r'},   {'t', '\t'}};

constexpr bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each special byte of `word`; exact for the lowest one, and
// the lowest is all the callers use.
constexpr std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  const std::uint64_t control = (word - ones * 0x20) & ~word;
  return (zero_quote | zero_backslash | control) & kHighBits;
}

// The index of the lowest byte that special_bytes marked.
constexpr unsigned first_marked_byte(std::uint64_t marks) { return static_cast<unsigned>(std::countr_zero(marks)) / 8; }

#if defined(KAVRI_JSON_SSE2)
// One bit per special byte of the sixteen.
inline unsigned special_bytes(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

}  // namespace kavri::json
