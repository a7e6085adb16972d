// The JSON writer: compact text, written through a cursor into the output's
// own bytes, with one room check per token.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/system_error.h"
#include "protocol/json.h"
#include "protocol/json_float_text.h"
#include "protocol/json_scan.h"

namespace kavri::json {
namespace {

// The text under construction and, when writing in pieces, where full pieces
// go. The string is kept sized to what has been made room for; the bytes past
// the cursor are not text yet, and finish() cuts them off.
class Output {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  Output(std::string& text, TextSink* sink) : text_(text), sink_(sink) { aim(text.size()); }

  // The cursor, with room for `count` bytes behind it.
  char* room(std::size_t count) {
    if (static_cast<std::size_t>(limit_ - cursor_) < count) grow(count);
    return cursor_;
  }
  void move_to(char* cursor) { cursor_ = cursor; }
  void put(char c) { *room(1) = c, ++cursor_; }
  void put(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    cursor_ += bytes.size();
  }

  // Hands the text over once it makes a piece; false when the sink refuses it.
  bool pass_full_piece() { return sink_ == nullptr || used() < kPiece || pass_piece(); }
  bool put_verbatim(std::string_view verbatim) {
    if (sink_ == nullptr || verbatim.size() < kPiece) {
      put(verbatim);
      return pass_full_piece();
    }
    return pass_piece() && sink_->take(verbatim);
  }
  // Leaves exactly the text in the string.
  void finish() { text_.resize(used()); }

  // Records why the writing stopped; always false.
  bool stop(const char* reason) {
    reason_ = reason;
    return false;
  }
  const char* reason() const { return reason_; }

 private:
  std::size_t used() const { return static_cast<std::size_t>(cursor_ - text_.data()); }
  void aim(std::size_t used) {
    cursor_ = text_.data() + used;
    limit_ = text_.data() + text_.size();
  }
  // The text may be a state's plaintext: a larger buffer is had before the
  // old one is wiped and given back. Since every growth copies the text and
  // wipes the old buffer, it grows four-fold: a text of unknown size is copied
  // and wiped about a third of its size in all, not its whole size.
  void grow(std::size_t count) {
    const std::size_t kept = used();
    const std::size_t size = std::max({kept + count, text_.capacity(), text_.size() * 4, std::size_t{256}});
    text_.resize(kept);
    if (!reserve_wiping(text_, size)) throw std::bad_alloc();
    text_.resize(size);
    aim(kept);
  }
  bool pass_piece() {
    finish();
    const bool taken = sink_->take(text_);
    text_.clear();
    aim(0);
    return taken;
  }

  std::string& text_;
  TextSink* sink_;
  char* cursor_;
  char* limit_;
  const char* reason_ = "";
};

// What each byte becomes inside a string: 0 for itself, else the character
// after the backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  for (const ShortEscape& e : kShortEscapes) table[static_cast<unsigned char>(e.byte)] = e.letter;
  return table;
}

constexpr std::array<char, 256> kEscapes = make_escapes();

// The escape of a special byte at `out`; returns its end.
char* put_escape(unsigned char c, char* out) {
  const char escape = kEscapes[c];
  out[0] = '\\';
  out[1] = escape;
  if (escape != 'u') return out + 2;
  static constexpr char kHex[] = "0123456789abcdef";
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[c >> 4];
  out[5] = kHex[c & 15];
  return out + 6;
}

// The most bytes one input byte becomes, and the slack the wide copies write past the text.
constexpr std::size_t kWidestEscape = 6;
constexpr std::size_t kSlack = 16;

// A word of `size` bytes (4 or 8) from `in`; the bytes above them are plain.
std::uint64_t plain_padded(const char* in, std::size_t size) {
  if (size == 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    return word;
  }
  std::uint32_t half;
  std::memcpy(&half, in, 4);
  return half | 0x6161616100000000ull;
}

// When there are 4 to 16 bytes from `in` to `end` and none is special, copies
// them with two overlapping words and returns their end at `out`; else nullptr
// (two words cover no more than 16 bytes). Most keys and short values are done
// here at once.
char* put_plain_short(const char* in, const char* end, char* out) {
  const auto size = static_cast<std::size_t>(end - in);
  if (size < 4 || size > 16) return nullptr;
  const std::size_t word = size >= 8 ? 8 : 4;
  const std::uint64_t head = plain_padded(in, word);
  const std::uint64_t last = plain_padded(end - word, word);
  if (special_bytes(head) != 0 || special_bytes(last) != 0) return nullptr;
  std::memcpy(out, in, word);
  std::memcpy(out + size - word, end - word, word);
  return out + size;
}

// Copies `size` bytes of string content to `out`, escaping the special ones;
// `out` has room for kWidestEscape * size + kSlack bytes. Returns the end.
char* put_content(const char* in, std::size_t size, char* out) {
  const char* const end = in + size;
#if defined(KAVRI_JSON_BLOCKS)
  while (static_cast<std::size_t>(end - in) >= kBlockBytes) {
    const Block bytes = load_block(in);
    store_block(out, bytes);
    const ByteMarks marks = special_bytes(bytes);
    if (!marks.any()) {
      in += kBlockBytes;
      out += kBlockBytes;
      continue;
    }
    const unsigned plain = marks.first();
    out = put_escape(static_cast<unsigned char>(in[plain]), out + plain);
    in += plain + 1;
  }
#endif
  if (char* done = put_plain_short(in, end, out); done != nullptr) return done;
  // first_marked_byte counts from the lowest byte: little-endian words only.
  while (std::endian::native == std::endian::little && end - in >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    std::memcpy(out, &word, 8);
    const std::uint64_t marks = special_bytes(word);
    if (marks == 0) {
      in += 8;
      out += 8;
      continue;
    }
    const unsigned plain = first_marked_byte(marks);
    out = put_escape(static_cast<unsigned char>(in[plain]), out + plain);
    in += plain + 1;
  }
  for (; in != end; ++in) {
    const auto c = static_cast<unsigned char>(*in);
    if (is_special(c)) {
      out = put_escape(c, out);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

// A long string is escaped in stretches, so that the room asked for stays
// near the text's own size.
constexpr std::size_t kStretch = 4096;
static_assert(kWidestEscape * kStretch + kSlack <= kWriteHeadroom && kMaxFloatText <= kWriteHeadroom);

// The string with the byte `before` ahead of it (none when 0) and `after`
// behind it, in one room for the first stretch: a member's comma, name and
// colon take one room check.
void write_string(std::string_view text, Output& out, char before = 0, char after = 0) {
  const char* in = text.data();
  std::size_t left = text.size();
  std::size_t size = std::min(left, kStretch);
  char* at = out.room(kWidestEscape * size + kSlack + 3);
  if (before != 0) *at++ = before;
  *at++ = '"';
  for (;;) {
    at = put_content(in, size, at);
    in += size;
    left -= size;
    if (left == 0) break;
    size = std::min(left, kStretch);
    out.move_to(at);
    at = out.room(kWidestEscape * size + kSlack + 2);
  }
  *at++ = '"';
  if (after != 0) *at++ = after;
  out.move_to(at);
}

template <class Integer>
void write_integer(Integer n, Output& out) {
  constexpr std::size_t kWidest = 20;
  char* at = out.room(kWidest);
  out.move_to(std::to_chars(at, at + kWidest, n).ptr);
}

constexpr char kRefused[] = "the written text was not taken";

bool write_container(const Value& value, Output& out);

bool write_any(const Value& value, Output& out) {
  switch (value.kind()) {
    case Kind::Null:
      out.put("null");
      return true;
    case Kind::Bool:
      out.put(value.as_bool() ? std::string_view("true") : std::string_view("false"));
      return true;
    case Kind::Unsigned:
      write_integer(value.as_unsigned(), out);
      return true;
    case Kind::Signed:
      write_integer(value.as_signed(), out);
      return true;
    case Kind::Float:
      if (!std::isfinite(value.as_float())) return out.stop("JSON cannot hold a number that is not finite");
      out.move_to(put_float(value.as_float(), out.room(kMaxFloatText)));
      return true;
    case Kind::String:
      write_string(value.as_string(), out);
      return true;
    case Kind::Verbatim:
      return out.put_verbatim(value.as_string()) || out.stop(kRefused);
    case Kind::Array:
    case Kind::Object:
      return write_container(value, out);
  }
  return true;
}

bool write_container(const Value& value, Output& out) {
  if (value.kind() == Kind::Array) {
    out.put('[');
    bool first = true;
    for (const Value& item : value.items()) {
      if (!first) out.put(',');
      first = false;
      if (!write_any(item, out)) return false;
      if (!out.pass_full_piece()) return out.stop(kRefused);
    }
    out.put(']');
    return true;
  }
  out.put('{');
  char comma = 0;
  for (const Member& member : value.members()) {
    write_string(member.key, out, comma, ':');
    comma = ',';
    if (!write_any(member.value, out)) return false;
    if (!out.pass_full_piece()) return out.stop(kRefused);
  }
  out.put('}');
  return true;
}

Status write_all(const Value& value, std::string& text, TextSink* sink) {
  Output out(text, sink);
  try {
    const bool written = write_any(value, out);
    out.finish();
    if (!written) return fail(out.reason());
  } catch (const std::bad_alloc&) {
    out.finish();
    return memory_failure("");
  }
  return {};
}

}  // namespace

Status write_value(const Value& value, std::string& out) { return write_all(value, out, nullptr); }

Status write_value(const Value& value, std::string& out, TextSink& sink) { return write_all(value, out, &sink); }

namespace {

// The bytes put_content makes of `text`, counted without writing them: each
// special byte adds the rest of its escape.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size();
  const char* in = text.data();
  const char* const end = in + text.size();
  const auto add_escape = [&size](char c) { size += kEscapes[static_cast<unsigned char>(c)] == 'u' ? 5 : 1; };
#if defined(KAVRI_JSON_BLOCKS)
  for (; static_cast<std::size_t>(end - in) >= kBlockBytes; in += kBlockBytes) {
    for (ByteMarks marks = special_bytes(load_block(in)); marks.any(); marks.drop_first())
      add_escape(in[marks.first()]);
  }
#endif
  for (; in != end; ++in) {
    if (is_special(static_cast<unsigned char>(*in))) add_escape(*in);
  }
  return size;
}

template <class Integer>
std::size_t integer_size(Integer n) {
  char digits[20];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
}

// Adds the size of the value's text to `size`; false when it cannot be written.
bool count_any(const Value& value, std::size_t& size) {
  switch (value.kind()) {
    case Kind::Null:
      size += 4;
      return true;
    case Kind::Bool:
      size += value.as_bool() ? 4 : 5;
      return true;
    case Kind::Unsigned:
      size += integer_size(value.as_unsigned());
      return true;
    case Kind::Signed:
      size += integer_size(value.as_signed());
      return true;
    case Kind::Float: {
      if (!std::isfinite(value.as_float())) return false;
      char text[kMaxFloatText];
      size += static_cast<std::size_t>(put_float(value.as_float(), text) - text);
      return true;
    }
    case Kind::String:
      size += 2 + escaped_size(value.as_string());
      return true;
    case Kind::Verbatim:
      size += value.as_string().size();
      return true;
    case Kind::Array:
      size += value.items().empty() ? 2 : 1 + value.items().size();  // brackets and commas
      return std::all_of(value.items().begin(), value.items().end(),
                         [&size](const Value& item) { return count_any(item, size); });
    case Kind::Object:
      size += value.members().empty() ? 2 : 1 + value.members().size();  // braces and commas
      return std::all_of(value.members().begin(), value.members().end(), [&size](const Member& member) {
        size += 3 + escaped_size(member.key);  // quotes and colon
        return count_any(member.value, size);
      });
  }
  return true;
}

}  // namespace

std::size_t written_size(const Value& value) {
  std::size_t size = 0;
  return count_any(value, size) ? size : 0;
}

}  // namespace kavri::json
