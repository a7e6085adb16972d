// The JSON reader's strings: plain runs found a block at a time, escapes
// decoded straight into the string's final place.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string>

#include "base/utf8.h"
#include "protocol/json_reader.h"
#include "protocol/json_scan.h"

namespace kavri::json {
namespace {

constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kControl[] = "control character (\\u0000-\\u001F) found while parsing a string";

// The most bytes one escape decodes to.
constexpr std::size_t kWidestDecoded = 4;

// The first special byte from `pos` on, or the end. ORs the bytes passed over into `high`.
[[gnu::always_inline]] inline std::size_t plain_run_end(const char* data, std::size_t pos, std::size_t size,
                                                        std::uint64_t& high) {
#if defined(KAVRI_JSON_BLOCKS)
  while (size - pos >= kBlockBytes) {
    const Block bytes = load_block(data + pos);
    const ByteMarks ends = special_bytes(bytes);
    const ByteMarks highs = high_bytes(bytes);
    if (ends.any()) {
      const unsigned skip = ends.first();
      high |= highs.any_before(skip) ? kHighBits : 0;
      return pos + skip;
    }
    high |= highs.any() ? kHighBits : 0;
    pos += kBlockBytes;
  }
#endif
  // Eight bytes at a time: without blocks all the way, with them for the rest.
  if constexpr (std::endian::native == std::endian::little) {
    while (size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, 8);
      const std::uint64_t ends = special_bytes(word);
      if (ends != 0) {
        const unsigned skip = first_marked_byte(ends);
        high |= word & ((std::uint64_t{1} << (skip * 8)) - 1);
        return pos + skip;
      }
      high |= word;
      pos += 8;
    }
  }
  while (pos < size && !is_special(static_cast<unsigned char>(data[pos])))
    high |= static_cast<unsigned char>(data[pos++]);
  return pos;
}

// Where an escaped string is decoded: at first the arena's free space, or the
// scratch buffer when only checking; when that runs short, room of its own
// twice as large, with what was decoded so far moved there.
class DecodedText {
 public:
  DecodedText(Arena& arena, std::string& scratch, bool build) : arena_(arena), scratch_(scratch), build_(build) {
    const std::span<char> space = build ? arena.free_text() : std::span<char>(scratch);
    at = text_ = space.data();
    limit_ = text_ + space.size();
  }

  // Makes room for `count` more bytes at `at`.
  void need(std::size_t count) {
    if (static_cast<std::size_t>(limit_ - at) < count) grow(count);
  }
  // The decoded text, now held by the arena (or the scratch buffer).
  std::string_view finish() {
    const auto size = static_cast<std::size_t>(at - text_);
    if (build_ && own_ == 0) arena_.take_text(size);
    if (build_ && own_ != 0) arena_.shrink_last(text_, own_, size);
    return {text_, size};
  }

  // Copies the plain bytes from `pos` on to `at` and returns the position of
  // the first special byte, or the end. ORs the bytes copied into `high`.
  std::size_t copy_run(const char* data, std::size_t pos, std::size_t size, std::uint64_t& high);

  char* at;

 private:
  void grow(std::size_t count) {
    const auto used = static_cast<std::size_t>(at - text_);
    const std::size_t size = std::max({2 * static_cast<std::size_t>(limit_ - text_), used + count, std::size_t{256}});
    char* fresh;
    if (build_) {
      fresh = arena_.allocate_array<char>(size);
      own_ = size;
      if (used != 0) std::memcpy(fresh, text_, used);
    } else {
      // The text starts the scratch buffer, which keeps it as it grows.
      scratch_.resize(size);
      fresh = scratch_.data();
    }
    text_ = fresh;
    at = fresh + used;
    limit_ = fresh + size;
  }

  Arena& arena_;
  std::string& scratch_;
  bool build_;
  char* text_;
  char* limit_;
  std::size_t own_ = 0;  // the size of the room of its own, once taken
};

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

// The bytes one block of the copy may write past the plain ones, and the room
// kept besides for the escape that may follow.
constexpr std::size_t kCopyRoom = 16 + kWidestDecoded;

std::size_t DecodedText::copy_run(const char* data, std::size_t pos, std::size_t size, std::uint64_t& high) {
#if defined(KAVRI_JSON_BLOCKS)
  // Whole blocks are stored, then the cursor moves past the plain bytes only.
  for (need(kCopyRoom); size - pos >= kBlockBytes; need(kCopyRoom)) {
    const Block bytes = load_block(data + pos);
    store_block(at, bytes);
    const ByteMarks ends = special_bytes(bytes);
    const ByteMarks highs = high_bytes(bytes);
    if (ends.any()) {
      const unsigned skip = ends.first();
      high |= highs.any_before(skip) ? kHighBits : 0;
      at += skip;
      return pos + skip;
    }
    high |= highs.any() ? kHighBits : 0;
    pos += kBlockBytes;
    at += kBlockBytes;
  }
#endif
  // The last bytes of the input (or, without blocks, all of them), one by one.
  for (need(kCopyRoom); pos < size && !is_special(static_cast<unsigned char>(data[pos])); need(kCopyRoom)) {
    high |= static_cast<unsigned char>(data[pos]);
    *at++ = data[pos++];
  }
  return pos;
}

// What the byte after a backslash stands for; 0 for 'u' and for bytes that
// start no escape.
constexpr std::array<char, 256> make_unescapes() {
  std::array<char, 256> table{};
  for (const ShortEscape& e : kShortEscapes) table[static_cast<unsigned char>(e.letter)] = e.byte;
  table['/'] = '/';
  return table;
}

constexpr std::array<char, 256> kUnescapes = make_unescapes();

}  // namespace

std::string_view Reader::string() {
  const std::size_t size = input_.size();
  const std::size_t start = ++pos_;
  std::uint64_t high = 0;  // the high bits of the raw bytes seen
  pos_ = plain_run_end(data_, pos_, size, high);
  if (pos_ == size) return fail_at_end(kEofString);
  if (data_[pos_] == '\\') return escaped_string(start, high);
  if (data_[pos_] != '"') return fail_here(kControl);
  const std::string_view text(data_ + start, pos_ - start);
  ++pos_;
  if (check_utf8_ && (high & kHighBits) != 0 && !is_valid_utf8(text)) return fail("invalid unicode code point", pos_);
  // Unchecked, or in place, the text stays in the input.
  return build_ && copy_strings_ ? arena_.copy_string(text) : text;
}

// The rest of a string whose content began at `start`; the cursor is on its
// first backslash. Plain runs are copied and escapes decoded in turn.
std::string_view Reader::escaped_string(std::size_t start, std::uint64_t high) {
  const std::size_t size = input_.size();
  DecodedText text(arena_, scratch_, build_);
  const std::size_t first = pos_ - start;
  text.need(first);
  Arena::copy_bytes(text.at, data_ + start, first);
  text.at += first;
  // The cursor is on a special byte: an escape, the closing quote or a fault.
  while (data_[pos_] != '"') {
    if (data_[pos_] != '\\') return fail_here(kControl);
    if (++pos_ == size) return fail_at_end(kEofString);
    text.need(kWidestDecoded);
    const char decoded = kUnescapes[static_cast<unsigned char>(data_[pos_])];
    if (decoded != 0) {
      *text.at++ = decoded;
      ++pos_;
    } else if (!read_unicode_escape(text.at)) {
      return {};
    }
    pos_ = text.copy_run(data_, pos_, size, high);
    if (pos_ == size) return fail_at_end(kEofString);
  }
  ++pos_;
  const std::string_view decoded = text.finish();
  if (check_utf8_ && (high & kHighBits) != 0 && !is_valid_utf8(decoded)) {
    return fail("invalid unicode code point", pos_);
  }
  // Unchecked, the text stays in the scratch buffer until the next string.
  return decoded;
}

// A \u escape (one code point, or a surrogate pair) decoded at `out`, which
// moves past it; the cursor is on the 'u'.
bool Reader::read_unicode_escape(char*& out) {
  if (data_[pos_] != 'u') return fail_here(kInvalidEscape);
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
