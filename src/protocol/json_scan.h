// Finding the bytes of string content that JSON text cannot hold as they are:
// the quote, the backslash and the control characters. The reader stops at
// them, the writer escapes them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The vector fast paths work on blocks of sixteen bytes: SSE2 where the
// compiler targets it, NEON on 64-bit Arm, unless the build asks for the
// portable code only (KAVRI_NO_SIMD). Every fast path is guarded by
// KAVRI_JSON_BLOCKS, never by the compiler's own macros.
#if defined(__SSE2__) && !defined(KAVRI_NO_SIMD)
#define KAVRI_JSON_SSE2 1
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(KAVRI_NO_SIMD)
#define KAVRI_JSON_NEON 1
#include <arm_neon.h>
#endif
#if defined(KAVRI_JSON_SSE2) || defined(KAVRI_JSON_NEON)
#define KAVRI_JSON_BLOCKS 1
#endif

namespace kavri::json {

// The escapes of two characters: the letter after the backslash and the byte
// it stands for. The writer uses them all; the reader also takes "\/".
struct ShortEscape {
  char letter;
  char byte;
};
inline constexpr ShortEscape kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                                {'n', '\n'}, {'r', '\r'},  {'t', '\t'}};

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

#if defined(KAVRI_JSON_BLOCKS)
inline constexpr std::size_t kBlockBytes = 16;

// Some bytes of a block, the first byte lowest: one bit per byte with SSE2,
// the top bit of four with NEON, which has no one-instruction byte mask.
class ByteMarks {
 public:
#if defined(KAVRI_JSON_SSE2)
  static constexpr unsigned kBitsPerByte = 1;
#else
  static constexpr unsigned kBitsPerByte = 4;
#endif

  explicit constexpr ByteMarks(std::uint64_t bits) : bits_(bits) {}
  constexpr bool any() const { return bits_ != 0; }
  // The index of the first marked byte, when there is one.
  constexpr unsigned first() const { return static_cast<unsigned>(std::countr_zero(bits_)) / kBitsPerByte; }
  // Whether any of the first `count` bytes (fewer than sixteen) is marked.
  constexpr bool any_before(unsigned count) const {
    return (bits_ & ((std::uint64_t{1} << (count * kBitsPerByte)) - 1)) != 0;
  }
  constexpr void drop_first() { bits_ &= bits_ - 1; }

 private:
  std::uint64_t bits_;
};

#if defined(KAVRI_JSON_SSE2)
using Block = __m128i;

inline Block load_block(const char* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
inline void store_block(char* out, Block bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

inline ByteMarks special_bytes(Block bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return ByteMarks(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control))));
}
// The bytes of 0x80 and above.
inline ByteMarks high_bytes(Block bytes) { return ByteMarks(static_cast<unsigned>(_mm_movemask_epi8(bytes))); }
#else
using Block = uint8x16_t;

inline Block load_block(const char* in) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(in)); }
inline void store_block(char* out, Block bytes) { vst1q_u8(reinterpret_cast<std::uint8_t*>(out), bytes); }

// The marks of a comparison's result (each byte all ones or all zeros):
// narrowing each pair of bytes by four bits leaves four bits per byte.
inline ByteMarks marks_of(uint8x16_t compared) {
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(compared), 4);
  return ByteMarks(vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x8888888888888888ull);
}
inline ByteMarks special_bytes(Block bytes) {
  const uint8x16_t control = vcleq_u8(bytes, vdupq_n_u8(0x1F));
  const uint8x16_t quote = vceqq_u8(bytes, vdupq_n_u8('"'));
  const uint8x16_t backslash = vceqq_u8(bytes, vdupq_n_u8('\\'));
  return marks_of(vorrq_u8(vorrq_u8(quote, backslash), control));
}
// The bytes of 0x80 and above.
inline ByteMarks high_bytes(Block bytes) { return marks_of(vcgeq_u8(bytes, vdupq_n_u8(0x80))); }
#endif
#endif

}  // namespace kavri::json
