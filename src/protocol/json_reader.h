// The JSON reader's cursor, shared by read_bytes and the request decoder.
//
// The reader makes one pass over the input. Elements of an open array and
// members of an open object wait on reusable scratch stacks; a finished
// container is copied once into the arena with its exact size. A failure is
// kept as a message and a byte offset; the line and column of the position
// suffix are computed from the offset only when the message is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "protocol/json.h"
#include "protocol/json_member_order.h"

namespace kavri::json {

class Reader {
 public:
  // Arrays and objects open at the same time, the outermost one included.
  static constexpr int kMaxDepth = 127;

  // With `check_utf8`, a string whose bytes are not UTF-8 fails with
  // "invalid unicode code point". Without it the input must already be UTF-8.
  // `strings` says whether strings without escapes are copied or stay in the input.
  Reader(std::string_view input, Arena& arena, bool check_utf8, Strings strings = Strings::Copied);

  // Switches to checking only: the input goes through the same steps and
  // fails with the same messages, but nothing is built or copied into the
  // arena; strings, arrays and objects come back empty. Of the top-level
  // object, the number held by member `key` (the later of two) is kept for
  // picked().
  void check_only(std::string_view key) {
    build_ = false;
    pick_key_ = key;
  }
  // The number picked out by check_only's key; null when there was none.
  Value picked() const { return picked_; }

  std::size_t offset() const { return pos_; }
  // Skips whitespace; the next byte, or -1 at the end of the input. Compact
  // text has none, so the first byte is looked at here and the rest elsewhere.
  int skip_whitespace() {
    if (pos_ < input_.size()) {
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c > ' ') return c;
    }
    return skip_whitespace_run();
  }
  void advance() { ++pos_; }

  // Reads the value that starts at the cursor; `depth` containers are open around it.
  bool read_value(Value& out, int depth) {
    out = value(depth);
    return !failed_;
  }
  // Reads the string whose opening quote is at the cursor into the arena.
  bool read_string(std::string_view& out) {
    out = string();
    return !failed_;
  }

  // The container steps of the grammar. Each skips whitespace and reports
  // what comes next: another element or member (the cursor at its first byte;
  // for an object, at the opening quote of its name), the end (the closing
  // bracket consumed), or a failure.
  enum class Next { Item, End, Failed };
  Next next_element(bool first);
  Next next_member(bool first);
  // Skips whitespace and the colon after a member's name.
  bool member_colon();
  // next_member, then the member's name and its colon: the name in `key`.
  Next member_head(bool first, std::string_view& key);

  // After the top-level value, only whitespace may follow.
  bool finish();

  // What a failed step returns: false, or an empty value or string.
  struct Stop {
    operator bool() const { return false; }
    operator Value() const { return Value(); }
    operator std::string_view() const { return {}; }
  };
  // Records a failure positioned at byte offset `at`.
  Stop fail(std::string_view message, std::size_t at);
  // ... positioned just past the byte at the cursor.
  Stop fail_here(std::string_view message) { return fail(message, pos_ + 1); }
  // ... positioned at the end of the input.
  Stop fail_at_end(std::string_view message) { return fail(message, input_.size()); }
  // The recorded failure with its position suffix.
  Failure failure() const;

 private:
  int skip_whitespace_run();
  // The steps below return what they read by value, in registers; after a
  // failure (failed_) what they return means nothing.
  Value value(int depth);
  std::string_view string();
  std::string_view escaped_string(std::size_t start, std::uint64_t high);
  Value array(int depth);
  Value object(int depth);
  Value number();
  std::size_t read_digits(std::uint64_t& mantissa, bool& exact, std::size_t safe);
  Value float_number(std::size_t start, std::uint64_t mantissa, bool exact, std::int64_t exponent);
  bool read_literal(std::string_view rest);
  bool read_unicode_escape(char*& out);
  bool read_hex4(unsigned& out);
  Value stored_object(std::size_t base, std::size_t runs);
  Value checked_object(int depth);

  const char* data_;
  std::string_view input_;
  std::size_t pos_ = 0;
  Arena& arena_;
  bool check_utf8_;
  bool copy_strings_;
  bool build_ = true;
  std::string_view pick_key_;
  Value picked_;
  std::vector<Value> elements_;
  std::vector<KeyedMember> members_;
  std::string scratch_;
  std::vector<std::size_t> run_starts_;  // of the open objects, past their first run
  std::vector<std::size_t> merge_bounds_;
  std::vector<KeyedMember> merge_buffer_;
  std::unique_ptr<MemberOrders> member_orders_;  // made for the first small object out of order
  std::string message_;
  bool failed_ = false;
  std::size_t failed_at_ = 0;
};

// "{message} at line {L} column {C}" for byte offset `at` of `input`.
std::string positioned_message(std::string_view message, std::string_view input, std::size_t at);

}  // namespace kavri::json
