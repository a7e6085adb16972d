// The JSON reader: syntax, numbers, strings and the position suffix.
#include "protocol/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/utf8.h"

namespace kavri::json {
namespace {

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kOutOfRange[] = "number out of range";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that end a run of plain string content: the quote, the backslash and
// the control characters.
constexpr bool ends_run(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// The high bit of each byte of `word` that ends a run (exact for the lowest such byte).
constexpr std::uint64_t run_end_mask(std::uint64_t word) {
  std::uint64_t quote = word ^ (kOnes * '"');
  std::uint64_t backslash = word ^ (kOnes * '\\');
  std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  std::uint64_t control = (word - kOnes * 0x20) & ~word;
  return (zero_quote | zero_backslash | control) & kHighs;
}

// The first byte from `pos` on that ends a run of plain string content, or a
// position near the end from which the caller goes on byte by byte. ORs the
// bytes passed over into `high`.
std::size_t skip_plain_run(const char* data, std::size_t pos, std::size_t size, std::uint64_t& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (size - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ends));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (mask != 0) {
      const unsigned skip = static_cast<unsigned>(std::countr_zero(mask));
      high |= (highs & ((1u << skip) - 1)) != 0 ? kHighs : 0;
      return pos + skip;
    }
    high |= highs != 0 ? kHighs : 0;
    pos += 16;
  }
#endif
  // Eight bytes at a time: without SSE2 all the way, with it for the rest.
  if constexpr (std::endian::native == std::endian::little) {
    while (size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, 8);
      const std::uint64_t ends = run_end_mask(word);
      if (ends != 0) {
        const unsigned skip = static_cast<unsigned>(std::countr_zero(ends)) / 8;
        high |= word & ((std::uint64_t{1} << (skip * 8)) - 1);
        return pos + skip;
      }
      high |= word;
      pos += 8;
    }
  }
  return pos;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// For a number that from_chars finds out of range: whether it is too large
// rather than too small. `digits` is the text before any exponent; the value
// of its digits, read as one integer, is scaled by ten to `exponent`.
bool too_large(std::string_view digits, std::int64_t exponent) {
  std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  std::string_view significant = digits.substr(first);
  auto count = static_cast<std::int64_t>(significant.size() - (significant.find('.') != std::string_view::npos));
  return count - 1 + exponent > 0;
}

void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Byte order of keys; most keys are short and differ early, where a plain
// loop beats a call to memcmp.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Stable: of equal keys, the one written last stays last. Objects are mostly
// small, where insertion needs no buffer and beats a merge sort.
void sort_by_key(std::vector<Member>::iterator begin, std::vector<Member>::iterator end) {
  auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  if (end - begin > 32) {
    std::stable_sort(begin, end, less);
    return;
  }
  for (auto it = begin + 1; it < end; ++it) {
    Member moving = *it;
    auto hole = it;
    for (; hole != begin && less(moving, hole[-1]); --hole) *hole = hole[-1];
    *hole = moving;
  }
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  c = static_cast<unsigned char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Reader::Reader(std::string_view input, Arena& arena, bool check_utf8)
    : data_(input.data()), input_(input), arena_(arena), check_utf8_(check_utf8) {}

int Reader::skip_whitespace() {
  const std::size_t size = input_.size();
  while (pos_ < size) {
    auto c = static_cast<unsigned char>(data_[pos_]);
    if (!is_whitespace(c)) return c;
    ++pos_;
  }
  return -1;
}

bool Reader::fail(std::string_view message, std::size_t at) {
  message_.assign(message);
  failed_at_ = at;
  return false;
}

Failure Reader::failure() const { return kavri::fail(positioned_message(message_, input_, failed_at_)); }

bool Reader::finish() {
  if (skip_whitespace() >= 0) return fail_here("trailing characters");
  return true;
}

bool Reader::read_value(Value& out, int depth) {
  switch (skip_whitespace()) {
    case -1:
      return fail_at_end(kEofValue);
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      out = Value::string(build_ ? text : std::string_view());
      return true;
    }
    case '[':
      return read_array(out, depth);
    case '{':
      return read_object(out, depth);
    case 't':
      out = Value::boolean(true);
      return read_literal("rue");
    case 'f':
      out = Value::boolean(false);
      return read_literal("alse");
    case 'n':
      out = Value();
      return read_literal("ull");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number(out);
    default:
      return fail_here("expected value");
  }
}

bool Reader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    ++pos_;
    if (pos_ == input_.size()) return fail_at_end(kEofValue);
    if (data_[pos_] != expected) return fail_here("expected ident");
  }
  ++pos_;
  return true;
}

Reader::Next Reader::next_element(bool first) {
  int c = skip_whitespace();
  if (c < 0) return fail_at_end("EOF while parsing a list"), Next::Failed;
  if (c == ']') {
    ++pos_;
    return Next::End;
  }
  if (first) return Next::Item;
  if (c != ',') return fail_here("expected `,` or `]`"), Next::Failed;
  ++pos_;
  c = skip_whitespace();
  if (c < 0) return fail_at_end(kEofValue), Next::Failed;
  if (c == ']') return fail_here("trailing comma"), Next::Failed;
  return Next::Item;
}

Reader::Next Reader::next_member(bool first) {
  int c = skip_whitespace();
  if (c < 0) return fail_at_end("EOF while parsing an object"), Next::Failed;
  if (c == '}') {
    ++pos_;
    return Next::End;
  }
  if (!first) {
    if (c != ',') return fail_here("expected `,` or `}`"), Next::Failed;
    ++pos_;
    c = skip_whitespace();
    if (c < 0) return fail_at_end(kEofValue), Next::Failed;
    if (c == '}') return fail_here("trailing comma"), Next::Failed;
  }
  if (c != '"') return fail_here("key must be a string"), Next::Failed;
  return Next::Item;
}

bool Reader::member_colon() {
  int c = skip_whitespace();
  if (c < 0) return fail_at_end("EOF while parsing an object");
  if (c != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

bool Reader::read_array(Value& out, int depth) {
  if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  const std::size_t base = elements_.size();
  for (bool first = true;; first = false) {
    Next next = next_element(first);
    if (next == Next::End) break;
    if (next == Next::Failed) return false;
    Value element;
    if (!read_value(element, depth + 1)) return false;
    if (build_) elements_.push_back(element);
  }
  if (!build_) {
    out = Value::array(nullptr, 0);
    return true;
  }
  const std::size_t count = elements_.size() - base;
  Value* items = nullptr;
  if (count != 0) {
    items = arena_.allocate_array<Value>(count);
    std::uninitialized_copy_n(elements_.data() + base, count, items);
  }
  elements_.resize(base);
  out = Value::array(items, count);
  return true;
}

bool Reader::read_object(Value& out, int depth) {
  if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  if (!build_) return check_object(out, depth);
  const std::size_t base = members_.size();
  bool ascending = true;
  for (bool first = true;; first = false) {
    Next next = next_member(first);
    if (next == Next::End) break;
    if (next == Next::Failed) return false;
    Member member;
    if (!read_string(member.key) || !member_colon() || !read_value(member.value, depth + 1)) return false;
    if (members_.size() > base && !key_less(members_.back().key, member.key)) ascending = false;
    members_.push_back(member);
  }
  return store_object(out, base, ascending);
}

// The members are read and dropped; a top-level number under the picked key is kept.
bool Reader::check_object(Value& out, int depth) {
  for (bool first = true;; first = false) {
    Next next = next_member(first);
    if (next == Next::End) break;
    if (next == Next::Failed) return false;
    std::string_view key;
    if (!read_string(key) || !member_colon()) return false;
    const bool picked = depth == 0 && key == pick_key_;
    Value value;
    if (!read_value(value, depth + 1)) return false;
    if (picked) {
      const Kind kind = value.kind();
      picked_ = kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float ? value : Value();
    }
  }
  out = Value::object(nullptr, 0);
  return true;
}

// Copies the members above `base` into the arena, sorted by key, keeping
// the last of equal keys.
bool Reader::store_object(Value& out, std::size_t base, bool ascending) {
  auto begin = members_.begin() + static_cast<std::ptrdiff_t>(base);
  if (!ascending) {
    sort_by_key(begin, members_.end());
    auto kept = begin;
    for (auto it = begin; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && it[1].key == it->key) continue;
      *kept++ = *it;
    }
    members_.erase(kept, members_.end());
  }
  const std::size_t count = members_.size() - base;
  Member* stored = nullptr;
  if (count != 0) {
    stored = arena_.allocate_array<Member>(count);
    std::uninitialized_copy_n(members_.data() + base, count, stored);
  }
  members_.resize(base);
  out = Value::object(stored, count);
  return true;
}

bool Reader::read_string(std::string_view& out) {
  const std::size_t size = input_.size();
  ++pos_;
  std::size_t run = pos_;
  bool escaped = false;
  std::uint64_t high = 0;  // the high bits of the raw bytes seen
  for (;;) {
    pos_ = skip_plain_run(data_, pos_, size, high);
    while (pos_ < size && !ends_run(static_cast<unsigned char>(data_[pos_]))) {
      high |= static_cast<unsigned char>(data_[pos_]);
      ++pos_;
    }
    if (pos_ == size) return fail_at_end(kEofString);
    const char c = data_[pos_];
    if (c == '"') break;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!escaped) scratch_.clear();
    escaped = true;
    scratch_.append(data_ + run, pos_ - run);
    ++pos_;
    if (!read_escape(scratch_)) return false;
    run = pos_;
  }
  std::string_view text(data_ + run, pos_ - run);
  if (escaped) {
    scratch_.append(text);
    text = scratch_;
  }
  ++pos_;
  if (check_utf8_ && (high & kHighs) != 0 && !is_valid_utf8(text)) return fail("invalid unicode code point", pos_);
  // Unchecked, the text stays where it is (input or scratch) until the next string.
  out = build_ ? arena_.copy_string(text) : text;
  return true;
}

// The escape after a backslash; the cursor is on the byte after the backslash.
bool Reader::read_escape(std::string& scratch) {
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
      append_utf8(scratch, code_point);
      return true;
    }
    default:
      return fail_here(kInvalidEscape);
  }
  scratch.push_back(decoded);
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

bool Reader::read_number(Value& out) {
  const std::size_t size = input_.size();
  const std::size_t start = pos_;
  const bool negative = data_[pos_] == '-';
  if (negative && ++pos_ == size) return fail_at_end(kEofValue);
  std::uint64_t mantissa = 0;
  bool exact = true;  // mantissa holds every digit read so far
  if (data_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_here(kInvalidNumber);
  } else if (is_digit(static_cast<unsigned char>(data_[pos_]))) {
    while (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      unsigned digit = static_cast<unsigned char>(data_[pos_]) - '0';
      exact = exact && !__builtin_mul_overflow(mantissa, 10u, &mantissa) &&
              !__builtin_add_overflow(mantissa, digit, &mantissa);
      ++pos_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  const bool integer = pos_ == size || (data_[pos_] != '.' && (data_[pos_] | 0x20) != 'e');
  if (integer && exact) {
    if (!negative) {
      out = Value::unsigned_integer(mantissa);
      return true;
    }
    if (mantissa != 0 && mantissa <= std::uint64_t{1} << 63) {
      out = Value::signed_integer(static_cast<std::int64_t>(0 - mantissa));
      return true;
    }
  }
  if (integer) return read_float(out, start, mantissa, exact, 0);

  bool nonzero = mantissa != 0 || !exact;  // some digit before the exponent is not zero
  std::int64_t exponent = 0;
  if (data_[pos_] == '.') {
    ++pos_;
    if (pos_ == size) return fail_at_end(kEofValue);
    if (!is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_here(kInvalidNumber);
    while (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      unsigned digit = static_cast<unsigned char>(data_[pos_]) - '0';
      nonzero = nonzero || digit != 0;
      exact = exact && !__builtin_mul_overflow(mantissa, 10u, &mantissa) &&
              !__builtin_add_overflow(mantissa, digit, &mantissa);
      --exponent;
      ++pos_;
    }
  }
  if (pos_ < size && (data_[pos_] | 0x20) == 'e') {
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < size && (data_[pos_] == '+' || data_[pos_] == '-')) negative_exponent = data_[pos_++] == '-';
    if (pos_ == size) return fail_at_end(kEofValue);
    if (!is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_here(kInvalidNumber);
    std::int32_t written = 0;
    while (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      int digit = data_[pos_++] - '0';
      if (written > (INT32_MAX - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused, zero is kept.
        if (nonzero && !negative_exponent) return fail(kOutOfRange, pos_);
        while (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        out = Value::floating(negative ? -0.0 : 0.0);
        return true;
      }
      written = written * 10 + digit;
    }
    exponent += negative_exponent ? -written : written;
  }
  return read_float(out, start, mantissa, exact, exponent);
}

// The nearest double to the number text from `start` to the cursor. When
// `exact`, `mantissa` holds its digits and `exponent` the power of ten they
// are scaled by.
bool Reader::read_float(Value& out, std::size_t start, std::uint64_t mantissa, bool exact, std::int64_t exponent) {
  const bool negative = data_[start] == '-';
  if (exact && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both factors are exact doubles, so one rounding gives the nearest value.
    auto value = static_cast<double>(mantissa);
    value = exponent >= 0 ? value * kPowersOfTen[exponent] : value / kPowersOfTen[-exponent];
    out = Value::floating(negative ? -value : value);
    return true;
  }
  double value = 0;
  std::from_chars_result result = std::from_chars(data_ + start, data_ + pos_, value);
  if (result.ec == std::errc::result_out_of_range) {
    std::string_view text(data_ + start, pos_ - start);
    if (too_large(text.substr(0, text.find_first_of("eE")), exponent)) return fail(kOutOfRange, pos_);
    value = negative ? -0.0 : 0.0;
  }
  out = Value::floating(value);
  return true;
}

std::string positioned_message(std::string_view message, std::string_view input, std::size_t at) {
  std::string_view before = input.substr(0, at);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last = before.rfind('\n');
  std::size_t column = last == std::string_view::npos ? at : at - (last + 1);
  std::string text(message);
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(column);
  return text;
}

Outcome<Value> read_bytes(std::string_view bytes, Arena& arena) {
  Reader reader(bytes, arena, true);
  Value value;
  if (!reader.read_value(value, 0) || !reader.finish()) return reader.failure();
  return value;
}

Outcome<Value> check_bytes(std::string_view bytes, std::string_view key) {
  Arena unused;
  Reader reader(bytes, unused, true);
  reader.check_only(key);
  Value root;
  if (!reader.read_value(root, 0) || !reader.finish()) return reader.failure();
  return reader.picked();
}

}  // namespace kavri::json
