// The JSON reader's strings: plain runs found sixteen bytes at a time, escapes
// decoded straight into the string's final place.
#include <bit>
#include <cstring>

#include "protocol/json_reader.h"
#include "protocol/json_scan.h"
#include "protocol/utf8.h"

namespace kavri::json {
namespace {

constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kControl[] = "control character (\\u0000-\\u001F) found while parsing a string";

// The bytes a wide copy may write past the decoded text.
constexpr std::size_t kSlack = 16;

// The first special byte from `pos` on, or a position near the end from which
// the caller goes on byte by byte. ORs the bytes passed over into `high`.
// With kCopy, the bytes passed over are copied to `out`, which moves past
// them; up to kSlack bytes past them are written too.
template <bool kCopy>
std::size_t pass_plain_run(const char* data, std::size_t pos, std::size_t size, std::uint64_t& high, char*& out) {
#if defined(__SSE2__)
  while (size - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const unsigned ends = special_bytes(bytes);
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (ends != 0) {
      const auto skip = static_cast<unsigned>(std::countr_zero(ends));
      high |= (highs & ((1u << skip) - 1)) != 0 ? kHighBits : 0;
      if constexpr (kCopy) out += skip;
      return pos + skip;
    }
    high |= highs != 0 ? kHighBits : 0;
    pos += 16;
    if constexpr (kCopy) out += 16;
  }
#endif
  // Eight bytes at a time: without SSE2 all the way, with it for the rest.
  if constexpr (std::endian::native == std::endian::little) {
    while (size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, 8);
      if constexpr (kCopy) std::memcpy(out, &word, 8);
      const std::uint64_t ends = special_bytes(word);
      if (ends != 0) {
        const unsigned skip = first_marked_byte(ends);
        high |= word & ((std::uint64_t{1} << (skip * 8)) - 1);
        if constexpr (kCopy) out += skip;
        return pos + skip;
      }
      high |= word;
      pos += 8;
      if constexpr (kCopy) out += 8;
    }
  }
  return pos;
}

// The next quote from `pos` on, or the end of the input.
std::size_t next_quote(const char* data, std::size_t pos, std::size_t size) {
#if defined(__SSE2__)
  for (; size - pos >= 16; pos += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
    if (quotes != 0) return pos + static_cast<unsigned>(std::countr_zero(quotes));
  }
#endif
  while (pos < size && data[pos] != '"') ++pos;
  return pos;
}

// Where the raw string whose content goes on at `pos` ends: its closing quote,
// or the end of the input. Escapes are stepped over whole or not at all.
std::size_t raw_string_end(const char* data, std::size_t pos, std::size_t size) {
  for (;;) {
    const std::size_t quote = next_quote(data, pos, size);
    if (quote == size) return size;
    // A quote after an odd number of backslashes is escaped.
    std::size_t backslashes = 0;
    while (quote - backslashes > pos && data[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    pos = quote + 1;
  }
}

char* put_utf8(char* out, unsigned code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

int hex_value(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  c = static_cast<unsigned char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool Reader::read_string(std::string_view& out) {
  const std::size_t size = input_.size();
  const std::size_t start = ++pos_;
  std::uint64_t high = 0;  // the high bits of the raw bytes seen
  char* unused = nullptr;
  pos_ = pass_plain_run<false>(data_, pos_, size, high, unused);
  while (pos_ < size && !is_special(static_cast<unsigned char>(data_[pos_]))) {
    high |= static_cast<unsigned char>(data_[pos_]);
    ++pos_;
  }
  if (pos_ == size) return fail_at_end(kEofString);
  if (data_[pos_] == '\\') return read_escaped_string(out, start, high);
  if (data_[pos_] != '"') return fail_here(kControl);
  const std::string_view text(data_ + start, pos_ - start);
  ++pos_;
  if (check_utf8_ && (high & kHighBits) != 0 && !is_valid_utf8(text)) return fail("invalid unicode code point", pos_);
  // Unchecked, the text stays in the input.
  out = build_ ? arena_.copy_string(text) : text;
  return true;
}

// The rest of a string whose content began at `start`; the cursor is on its
// first backslash. The decoded text is never longer than the raw one, so room
// for that is taken at once and what is left over given back.
bool Reader::read_escaped_string(std::string_view& out, std::size_t start, std::uint64_t high) {
  const std::size_t size = input_.size();
  const std::size_t room = raw_string_end(data_, pos_, size) - start + kSlack;
  char* text = nullptr;
  if (build_) {
    text = arena_.allocate_array<char>(room);
  } else {
    // Unchecked, the text stays in the scratch buffer until the next string.
    if (scratch_.size() < room) scratch_.resize(room);
    text = scratch_.data();
  }
  std::memcpy(text, data_ + start, pos_ - start);
  char* at = text + (pos_ - start);
  for (;;) {
    ++pos_;
    if (!read_escape(at)) return false;
    pos_ = pass_plain_run<true>(data_, pos_, size, high, at);
    while (pos_ < size && !is_special(static_cast<unsigned char>(data_[pos_]))) {
      high |= static_cast<unsigned char>(data_[pos_]);
      *at++ = data_[pos_++];
    }
    if (pos_ == size) return fail_at_end(kEofString);
    if (data_[pos_] == '"') break;
    if (data_[pos_] != '\\') return fail_here(kControl);
  }
  ++pos_;
  const std::string_view decoded(text, static_cast<std::size_t>(at - text));
  if (build_) arena_.shrink_last(text, room, decoded.size());
  if (check_utf8_ && (high & kHighBits) != 0 && !is_valid_utf8(decoded)) {
    return fail("invalid unicode code point", pos_);
  }
  out = decoded;
  return true;
}

// The escape after a backslash, decoded at `out`, which moves past it; the
// cursor is on the byte after the backslash.
bool Reader::read_escape(char*& out) {
  if (pos_ == input_.size()) return fail_at_end(kEofString);
  char decoded;
  switch (data_[pos_]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      ++pos_;
      unsigned code_point;
      if (!read_hex4(code_point)) return false;
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail(kLoneSurrogate, pos_);
      if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (pos_ == input_.size()) return fail_at_end(kEofString);
          if (data_[pos_] != expected) return fail_here("unexpected end of hex escape");
          ++pos_;
        }
        unsigned low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate, pos_);
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      }
      out = put_utf8(out, code_point);
      return true;
    }
    default:
      return fail_here(kInvalidEscape);
  }
  *out++ = decoded;
  ++pos_;
  return true;
}

// Four hexadecimal digits at the cursor; consumed whether or not they are valid.
bool Reader::read_hex4(unsigned& out) {
  if (input_.size() - pos_ < 4) return fail_at_end(kEofString);
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(static_cast<unsigned char>(data_[pos_ + static_cast<std::size_t>(i)]));
    valid = valid && digit >= 0;
    value = value * 16 + digit;
  }
  pos_ += 4;
  if (!valid) return fail(kInvalidEscape, pos_);
  out = static_cast<unsigned>(value);
  return true;
}

}  // namespace kavri::json
