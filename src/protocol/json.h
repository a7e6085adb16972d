// The JSON value model, with the reader and the writer of the helper's one JSON form.
//
// A Value is a 16-byte handle. Strings, arrays and object members live in an
// Arena that the caller owns; a Value never owns memory. An object's members
// are sorted by key (compared as bytes) and each key occurs once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "base/secret_bytes.h"

namespace kavri::json {

// A Verbatim value is JSON text that is already written, in the writer's own
// form; the writer copies it as it is. The reader never makes one.
enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Verbatim };

struct Member;

// mingw lays bit-fields out as MSVC does, which would give the kind a word of
// its own after the size's: GCC's own layout keeps both in one.
#if defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)
#define KAVRI_PACKED_BIT_FIELDS __attribute__((gcc_struct))
#else
#define KAVRI_PACKED_BIT_FIELDS
#endif

class KAVRI_PACKED_BIT_FIELDS Value {
 public:
  // Strings, arrays and objects hold at most this many bytes or elements.
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 56) - 1;

  constexpr Value() noexcept : unsigned_(0), size_(0), kind_(Kind::Null) {}

  static constexpr Value boolean(bool b) noexcept { return Value(Kind::Bool, b ? 1u : 0u); }
  static constexpr Value unsigned_integer(std::uint64_t n) noexcept { return Value(Kind::Unsigned, n); }
  // The reader gives this kind to negative integers only; non-negative ones are unsigned.
  static constexpr Value signed_integer(std::int64_t n) noexcept {
    Value v(Kind::Signed, 0);
    v.signed_ = n;
    return v;
  }
  static constexpr Value floating(double d) noexcept {
    Value v(Kind::Float, 0);
    v.float_ = d;
    return v;
  }
  // The text is not copied: it has to outlive the value (an arena's copy or a literal).
  static constexpr Value string(std::string_view text) noexcept {
    Value v(Kind::String, 0);
    v.chars_ = text.data();
    v.size_ = text.size() & kSizeMask;
    return v;
  }
  // `text` has to be one JSON value exactly as write_value would write it, and outlive the value.
  static constexpr Value verbatim(std::string_view text) noexcept {
    Value v = string(text);
    v.kind_ = Kind::Verbatim;
    return v;
  }
  static constexpr Value array(const Value* items, std::size_t count) noexcept {
    Value v(Kind::Array, 0);
    v.items_ = items;
    v.size_ = count & kSizeMask;
    return v;
  }
  // The members must be sorted by key bytes with no key twice.
  static constexpr Value object(const Member* members, std::size_t count) noexcept {
    Value v(Kind::Object, 0);
    v.members_ = members;
    v.size_ = count & kSizeMask;
    return v;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_null() const noexcept { return kind_ == Kind::Null; }
  constexpr bool is_object() const noexcept { return kind_ == Kind::Object; }

  constexpr bool as_bool() const noexcept { return unsigned_ != 0; }
  constexpr std::uint64_t as_unsigned() const noexcept { return unsigned_; }
  constexpr std::int64_t as_signed() const noexcept { return signed_; }
  constexpr double as_float() const noexcept { return float_; }
  // The text of a string or of a verbatim value.
  constexpr std::string_view as_string() const noexcept { return {chars_, static_cast<std::size_t>(size_)}; }
  constexpr std::span<const Value> items() const noexcept { return {items_, static_cast<std::size_t>(size_)}; }
  constexpr std::span<const Member> members() const noexcept;

  // The member named `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const noexcept;

 private:
  constexpr Value(Kind kind, std::uint64_t bits) noexcept : unsigned_(bits), size_(0), kind_(kind) {}

  union {
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double float_;
    const char* chars_;
    const Value* items_;
    const Member* members_;
  };
  std::uint64_t size_ : 56;
  Kind kind_;
};

struct Member {
  std::string_view key;
  Value value;
};

static_assert(sizeof(Value) == 16);

constexpr std::span<const Member> Value::members() const noexcept {
  return {members_, static_cast<std::size_t>(size_)};
}

// A bump allocator for the strings, arrays and members of values. What it hands
// out lives until the arena is destroyed, which wipes it; moving an arena keeps
// it valid. Allocation throws std::bad_alloc when memory runs out: the reader
// turns that into a failure at its entry.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(std::size_t size, std::size_t align) {
    auto at = reinterpret_cast<std::uintptr_t>(cursor_);
    std::uintptr_t aligned = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    if (cursor_ != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(end_)) {
      cursor_ = reinterpret_cast<char*>(aligned + size);
      return reinterpret_cast<void*>(aligned);
    }
    return allocate_slow(size, align);
  }
  // Starts a block of `size` bytes for what is allocated next, so that a large
  // document fills one stretch of memory: the block's bytes, not yet touched.
  // Throws std::bad_alloc when the memory cannot be had.
  std::span<char> reserve(std::size_t size);
  // reserve() that answers an empty span, and changes nothing, when the
  // memory cannot be had.
  std::span<char> try_reserve(std::size_t size) noexcept;

  template <class T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
  }
  std::string_view copy_string(std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(allocate(text.size(), 1));
    copy_bytes(copy, text.data(), text.size());
    return {copy, text.size()};
  }
  // Of the latest allocation, `size` bytes at `begin`, keeps the first `kept`
  // bytes and takes the rest back.
  void shrink_last(const char* begin, std::size_t size, std::size_t kept) {
    if (begin + size == cursor_) cursor_ = const_cast<char*>(begin) + kept;
  }
  // The rest of the current block, for text of a length not known yet: the
  // caller fills a beginning of it and takes that with take_text(), with no
  // allocation in between.
  std::span<char> free_text() { return {cursor_, static_cast<std::size_t>(end_ - cursor_)}; }
  void take_text(std::size_t size) { cursor_ += size; }

  // Short texts, most keys among them, are copied in two overlapping words.
  static void copy_bytes(char* to, const char* from, std::size_t size) {
    if (size >= 8 && size <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size != 0) {
      std::memcpy(to, from, size);
    }
  }

 private:
  struct Block;
  static Block* new_block(std::size_t usable) noexcept;
  void* allocate_slow(std::size_t size, std::size_t align);
  Block* head_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

// A value together with the arena that holds it, and the text that verbatim
// values and strings read in place point into. The text goes with the values:
// it is released (and wiped) with them, never before.
struct Document {
  Arena arena;
  Value root;
  SecretBytes text;
};

// An object of the given members, sorted by key; of a key given twice the later wins.
// The member array is placed in the arena; keys and values are not copied.
Value make_object(Arena& arena, std::initializer_list<Member> members);

// A copy of `object` with `key` set to `value`: added in key order, or replacing
// the old value whatever its type. `key` is not copied.
Value with_member(Arena& arena, const Value& object, std::string_view key, const Value& value);

// Where the reader puts a string that needs no decoding (no escapes): a copy
// in the arena, or nowhere: the value points into the bytes read, which then
// have to outlive it. Strings with escapes are decoded into the arena either way.
enum class Strings : std::uint8_t { Copied, InText };

// Reads exactly one JSON value from bytes; whitespace may surround it. A string
// whose bytes are not UTF-8 fails with "invalid unicode code point". Every
// message carries the position suffix " at line L column C". When memory runs
// out the failure is coded Unavailable and its text is ENOMEM's system error text.
Outcome<Value> read_bytes(std::string_view bytes, Arena& arena, Strings strings = Strings::Copied);

// Reads `size` bytes of the document's own text, from `offset` on, as
// read_bytes does, into the document's arena; the strings that need no
// decoding stay in the text. The value is the caller's to make the root.
Outcome<Value> read_own_text(Document& document, std::size_t offset, std::size_t size);

// Checks bytes exactly as read_bytes reads them, failing with the same
// messages, but builds nothing. The result is the number held by the member
// `key` of the top-level object (of a key given twice, the later), or null when
// there is no such member or it is not a number.
Outcome<Value> check_bytes(std::string_view bytes, std::string_view key);

// Appends the compact text of a value. Fails only on a float that is not
// finite, which the reader never produces, and when memory runs out (an
// Unavailable failure).
Status write_value(const Value& value, std::string& out);

// Takes written text in pieces.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // False stops the writing.
  virtual bool take(std::string_view text) = 0;
};

// Writes as write_value does, but hands `out` to the sink, and empties it,
// whenever it holds a piece of about 64 KiB; verbatim text goes to the sink
// directly. What remains in `out` at the end is the caller's to hand over.
// Fails also when the sink refuses a piece.
Status write_value(const Value& value, std::string& out, TextSink& sink);

// The number of bytes write_value appends for the value; 0 when it cannot be written.
std::size_t written_size(const Value& value);

// write_value makes room ahead of what it writes, never more than this beyond
// the end of the finished text: an `out` with capacity for written_size plus
// this is written in place, without being reallocated.
inline constexpr std::size_t kWriteHeadroom = 6 * 4096 + 16;

// The shortest text that reads back as the same double, in the writer's form
// (100.0, 1e+16, 1.5e-7, -0.0). The value must be finite.
void write_float(double value, std::string& out);

}  // namespace kavri::json
