// The JSON reader: syntax, numbers, strings and the position suffix.
#include "protocol/json_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <fast_float/fast_float.h>

#include "platform/system_error.h"
#include "protocol/json_member_order.h"

namespace kavri::json {
namespace {

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kOutOfRange[] = "number out of range";

// Any 19 decimal digits fit in 64 bits.
constexpr std::size_t kSafeDigits = 19;

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Whether the eight bytes of a little-endian word are all decimal digits.
constexpr bool eight_digits(std::uint64_t word) {
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ull;
  constexpr std::uint64_t zeros = 0x3030303030303030ull;
  return (word & high_nibbles) == zeros && ((word + 0x0606060606060606ull) & high_nibbles) == zeros;
}

// The number the eight digits of a little-endian word spell, the first byte
// the most significant: pairs, then fours, then all eight are combined.
constexpr std::uint32_t eight_digits_value(std::uint64_t word) {
  word -= 0x3030303030303030ull;
  word = word * 10 + (word >> 8);
  word = ((word & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
          ((word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
         32;
  return static_cast<std::uint32_t>(word);
}

constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// For a number out of a double's range: whether it is too large
// rather than too small. `digits` is the text before any exponent; the value
// of its digits, read as one integer, is scaled by ten to `exponent`.
bool too_large(std::string_view digits, std::int64_t exponent) {
  std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  std::string_view significant = digits.substr(first);
  auto count = static_cast<std::int64_t>(significant.size() - (significant.find('.') != std::string_view::npos));
  return count - 1 + exponent > 0;
}

}  // namespace

Reader::Reader(std::string_view input, Arena& arena, bool check_utf8, Strings strings)
    : data_(input.data()),
      input_(input),
      arena_(arena),
      check_utf8_(check_utf8),
      copy_strings_(strings == Strings::Copied) {}

int Reader::skip_whitespace_run() {
  const std::size_t size = input_.size();
  while (pos_ < size) {
    auto c = static_cast<unsigned char>(data_[pos_]);
    if (!is_whitespace(c)) return c;
    ++pos_;
  }
  return -1;
}

Reader::Stop Reader::fail(std::string_view message, std::size_t at) {
  message_.assign(message);
  failed_at_ = at;
  failed_ = true;
  return {};
}

Failure Reader::failure() const { return kavri::fail(positioned_message(message_, input_, failed_at_)); }

bool Reader::finish() {
  if (skip_whitespace() >= 0) return fail_here("trailing characters");
  return true;
}

Value Reader::value(int depth) {
  switch (skip_whitespace()) {
    case -1:
      return fail_at_end(kEofValue);
    case '"': {
      const std::string_view text = string();
      return Value::string(build_ ? text : std::string_view());
    }
    case '[':
      return array(depth);
    case '{':
      return object(depth);
    case 't':
      return read_literal("rue") ? Value::boolean(true) : Value();
    case 'f':
      return read_literal("alse") ? Value::boolean(false) : Value();
    case 'n':
      read_literal("ull");
      return Value();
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
      return number();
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

Reader::Next Reader::member_head(bool first, std::string_view& key) {
  const Next next = next_member(first);
  if (next != Next::Item) return next;
  return read_string(key) && member_colon() ? Next::Item : Next::Failed;
}

Value Reader::array(int depth) {
  if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  const std::size_t base = elements_.size();
  for (bool first = true;; first = false) {
    Next next = next_element(first);
    if (next == Next::End) break;
    if (next == Next::Failed) return {};
    const Value element = value(depth + 1);
    if (failed_) return {};
    if (build_) elements_.push_back(element);
  }
  if (!build_) return Value::array(nullptr, 0);
  const std::size_t count = elements_.size() - base;
  Value* items = nullptr;
  if (count != 0) {
    items = arena_.allocate_array<Value>(count);
    std::uninitialized_copy_n(elements_.data() + base, count, items);
  }
  elements_.resize(base);
  return Value::array(items, count);
}

Value Reader::object(int depth) {
  if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  if (!build_) return checked_object(depth);
  const std::size_t base = members_.size();
  // Where a key is not above the one before, a new ascending run starts;
  // the keys are compared while they are fresh in the cache.
  const std::size_t runs = run_starts_.size();
  for (bool first = true;; first = false) {
    std::string_view key;
    const Next next = member_head(first, key);
    if (next == Next::End) break;
    if (next == Next::Failed) return {};
    const Value member_value = value(depth + 1);
    if (failed_) return {};
    const KeyedMember keyed{key_prefix(key), Member{key, member_value}};
    if (members_.size() > base && !key_less(members_.back(), keyed)) run_starts_.push_back(members_.size() - base);
    members_.push_back(keyed);
  }
  return stored_object(base, runs);
}

// The members are read and dropped; a top-level number under the picked key is kept.
Value Reader::checked_object(int depth) {
  for (bool first = true;; first = false) {
    std::string_view key;
    const Next next = member_head(first, key);
    if (next == Next::End) break;
    if (next == Next::Failed) return {};
    const bool picked = depth == 0 && key == pick_key_;
    const Value member_value = value(depth + 1);
    if (failed_) return {};
    if (picked) {
      const Kind kind = member_value.kind();
      picked_ = kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float ? member_value : Value();
    }
  }
  return Value::object(nullptr, 0);
}

// Copies the members above `base` into the arena, sorted by key, keeping
// the last of equal keys. The object's run starts lie in run_starts_ from `runs` on.
Value Reader::stored_object(std::size_t base, std::size_t runs) {
  KeyedMember* begin = members_.data() + base;
  KeyedMember* end = members_.data() + members_.size();
  const auto read = static_cast<std::size_t>(end - begin);
  if (run_starts_.size() > runs && read <= MemberOrders::kMaxMembers) {
    run_starts_.resize(runs);
    if (!member_orders_) member_orders_ = std::make_unique<MemberOrders>();
    const std::span<const std::uint8_t> order = member_orders_->order(begin, read);
    Member* stored = arena_.allocate_array<Member>(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) new (stored + i) Member(begin[order[i]].member);
    members_.resize(base);
    return Value::object(stored, order.size());
  }
  if (run_starts_.size() > runs) {
    merge_bounds_.assign(1, 0);
    merge_bounds_.insert(merge_bounds_.end(), run_starts_.begin() + static_cast<std::ptrdiff_t>(runs),
                         run_starts_.end());
    merge_bounds_.push_back(members_.size() - base);
    run_starts_.resize(runs);
    end = order_members(begin, end, merge_bounds_, merge_buffer_);
  }
  const auto count = static_cast<std::size_t>(end - begin);
  Member* stored = nullptr;
  if (count != 0) {
    stored = arena_.allocate_array<Member>(count);
    for (std::size_t i = 0; i < count; ++i) new (stored + i) Member(begin[i].member);
  }
  members_.resize(base);
  return Value::object(stored, count);
}

Value Reader::number() {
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
    read_digits(mantissa, exact, kSafeDigits);
  } else {
    return fail_here(kInvalidNumber);
  }
  const bool integer = pos_ == size || (data_[pos_] != '.' && (data_[pos_] | 0x20) != 'e');
  if (integer && exact) {
    if (!negative) return Value::unsigned_integer(mantissa);
    if (mantissa != 0 && mantissa <= std::uint64_t{1} << 63) {
      return Value::signed_integer(static_cast<std::int64_t>(0 - mantissa));
    }
  }
  if (integer) return float_number(start, mantissa, exact, 0);

  std::int64_t exponent = 0;
  if (data_[pos_] == '.') {
    // The integer digits of a nonzero mantissa are all significant.
    const std::size_t integer_digits = pos_ - start - negative;
    ++pos_;
    if (pos_ == size) return fail_at_end(kEofValue);
    if (!is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_here(kInvalidNumber);
    const std::size_t safe = mantissa == 0 ? kSafeDigits : kSafeDigits - std::min(integer_digits, kSafeDigits);
    exponent = -static_cast<std::int64_t>(read_digits(mantissa, exact, safe));
  }
  const bool nonzero = mantissa != 0 || !exact;  // some digit before the exponent is not zero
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
        return Value::floating(negative ? -0.0 : 0.0);
      }
      written = written * 10 + digit;
    }
    exponent += negative_exponent ? -written : written;
  }
  return float_number(start, mantissa, exact, exponent);
}

// Adds the digits at the cursor to `mantissa`, ten times it per digit, and
// returns how many there were. Up to `safe` digits after the leading zeros
// cannot overflow; past them each step is checked, and `exact` turns false
// when one overflows.
std::size_t Reader::read_digits(std::uint64_t& mantissa, bool& exact, std::size_t safe) {
  const std::size_t first = pos_;
  const std::size_t size = input_.size();
  // Zeros before any other digit leave the mantissa as it is.
  std::size_t zeros = 0;
  if (mantissa == 0) {
    while (first + zeros < size && data_[first + zeros] == '0') ++zeros;
  }
  std::uint64_t fast = mantissa;
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    while (size - pos_ >= 8 && (std::memcpy(&word, data_ + pos_, 8), eight_digits(word))) {
      fast = fast * 100000000 + eight_digits_value(word);
      pos_ += 8;
    }
  }
  while (pos_ < size && is_digit(static_cast<unsigned char>(data_[pos_]))) {
    fast = fast * 10 + static_cast<unsigned>(static_cast<unsigned char>(data_[pos_]) - '0');
    ++pos_;
  }
  if (pos_ - first - zeros <= safe) {
    mantissa = fast;
    return pos_ - first;
  }
  for (std::size_t i = first; i < pos_; ++i) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(data_[i]) - '0');
    exact = exact && !__builtin_mul_overflow(mantissa, 10u, &mantissa) &&
            !__builtin_add_overflow(mantissa, digit, &mantissa);
  }
  return pos_ - first;
}

// The nearest double to the number text from `start` to the cursor. When
// `exact`, `mantissa` holds its digits and `exponent` the power of ten they
// are scaled by.
Value Reader::float_number(std::size_t start, std::uint64_t mantissa, bool exact, std::int64_t exponent) {
  const bool negative = data_[start] == '-';
  if (exact && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both factors are exact doubles, so one rounding gives the nearest value.
    auto value = static_cast<double>(mantissa);
    value = exponent >= 0 ? value * kPowersOfTen[exponent] : value / kPowersOfTen[-exponent];
    return Value::floating(negative ? -value : value);
  }
  // fast_float rounds exactly, on every platform. A number too large for a
  // double comes out infinite; some versions report the range fault as well.
  double value = 0;
  const fast_float::from_chars_result result = fast_float::from_chars(data_ + start, data_ + pos_, value);
  if (result.ec == std::errc::result_out_of_range || std::isinf(value)) {
    std::string_view text(data_ + start, pos_ - start);
    if (too_large(text.substr(0, text.find_first_of("eE")), exponent)) return fail(kOutOfRange, pos_);
    value = negative ? -0.0 : 0.0;
  }
  return Value::floating(value);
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

Outcome<Value> read_bytes(std::string_view bytes, Arena& arena, Strings strings) {
  try {
    Reader reader(bytes, arena, true, strings);
    Value value;
    if (!reader.read_value(value, 0) || !reader.finish()) return reader.failure();
    return value;
  } catch (const std::bad_alloc&) {
    return memory_failure("");
  }
}

namespace {

// How values read from `text` may hold its strings for as long as `text` lives,
// wherever it is moved: in the text, unless its bytes are kept inside the
// string object itself (a short text), where they move with it.
Strings strings_for(const SecretBytes& text) {
  const std::string& bytes = text.bytes();
  const auto object = reinterpret_cast<std::uintptr_t>(&bytes);
  const auto data = reinterpret_cast<std::uintptr_t>(bytes.data());
  const bool inside = data >= object && data < object + sizeof bytes;
  return inside ? Strings::Copied : Strings::InText;
}

}  // namespace

Outcome<Value> read_own_text(Document& document, std::size_t offset, std::size_t size) {
  const std::string_view text = std::string_view(document.text.bytes()).substr(offset, size);
  return read_bytes(text, document.arena, strings_for(document.text));
}

Outcome<Value> check_bytes(std::string_view bytes, std::string_view key) {
  try {
    Arena unused;
    Reader reader(bytes, unused, true);
    reader.check_only(key);
    Value root;
    if (!reader.read_value(root, 0) || !reader.finish()) return reader.failure();
    return reader.picked();
  } catch (const std::bad_alloc&) {
    return memory_failure("");
  }
}

}  // namespace kavri::json
