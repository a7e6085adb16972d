// Any bytes through the reader; what it accepts, written and read back,
// gives the same text again, of the size written_size counts. Reading with
// strings left in the bytes accepts and refuses the same bytes, with the same
// message and the same document. Checking
// without building accepts and refuses the same bytes with the same message,
// and picks the member the tree holds. As a string, the bytes are written
// and read as the byte-by-byte reference does. Where the standard library converts
// text to double (libstdc++), every number in the bytes converts to the same
// double through fast_float, which the reader uses, and through it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fast_float/fast_float.h>

#include "json_reference.h"
#include "protocol/json.h"

namespace {

#if defined(__GLIBCXX__) && defined(__cpp_lib_to_chars)
// fast_float and std::from_chars agree on the number text: the same double,
// or both out of range (fast_float's infinity or zero where from_chars refuses).
void compare_float_conversions(std::string_view text) {
  double ours = 0, standard = 0;
  const auto fast = fast_float::from_chars(text.data(), text.data() + text.size(), ours);
  const std::from_chars_result std_result = std::from_chars(text.data(), text.data() + text.size(), standard);
  if (fast.ptr != std_result.ptr) std::abort();
  if (std_result.ec == std::errc::result_out_of_range) {
    if (!std::isinf(ours) && ours != 0) std::abort();
    if (std::signbit(ours) != (text[0] == '-')) std::abort();
    return;
  }
  if (std_result.ec != std::errc() || fast.ec != std::errc() || std::isinf(ours)) std::abort();
  if (std::memcmp(&ours, &standard, sizeof ours) != 0) std::abort();
}

// Each run of number characters in the bytes that the reader takes for a
// number, whether in range or not.
void compare_numbers(std::string_view bytes) {
  constexpr std::string_view kNumberBytes = "0123456789+-.eE";
  for (std::size_t at = bytes.find_first_of(kNumberBytes); at != std::string_view::npos;) {
    const std::size_t end = std::min(bytes.find_first_not_of(kNumberBytes, at), bytes.size());
    const std::string_view run = bytes.substr(at, end - at);
    kavri::json::Arena arena;
    const kavri::Outcome<kavri::json::Value> number = kavri::json::read_bytes(run, arena);
    if (number.ok() || number.error().starts_with("number out of range")) compare_float_conversions(run);
    at = bytes.find_first_of(kNumberBytes, end);
  }
}
#else
void compare_numbers(std::string_view) {}
#endif

// The bytes as a string's content, written, and read inside quotes.
void compare_with_reference(std::string_view bytes) {
  const kavri::json::Value text = kavri::json::Value::string(bytes);
  std::string out;
  if (!kavri::json::write_value(text, out).ok() || out != kavri::testing::escaped_slowly(bytes)) std::abort();
  if (kavri::json::written_size(text) != out.size()) std::abort();
  const std::string quoted = "\"" + std::string(bytes) + "\"";
  const std::optional<std::string> expected = kavri::testing::decoded_slowly(quoted);
  kavri::json::Arena arena;
  const kavri::Outcome<kavri::json::Value> read = kavri::json::read_bytes(quoted, arena);
  if (read.ok() != expected.has_value() || (read.ok() && read.value().as_string() != *expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  compare_numbers(bytes);
  compare_with_reference(bytes);
  kavri::json::Arena arena;
  kavri::Outcome<kavri::json::Value> value = kavri::json::read_bytes(bytes, arena);
  kavri::Outcome<kavri::json::Value> checked = kavri::json::check_bytes(bytes, "revision");
  if (checked.ok() != value.ok() || (!value.ok() && checked.error() != value.error())) std::abort();
  if (!value.ok()) {
    kavri::json::Arena beside;
    const kavri::Outcome<kavri::json::Value> in_place =
        kavri::json::read_bytes(bytes, beside, kavri::json::Strings::InText);
    if (in_place.ok() || in_place.error() != value.error()) std::abort();
  }
  if (value.ok()) {
    const kavri::json::Value* member = value.value().find("revision");
    std::string in_tree = "null", picked;
    const bool number = member != nullptr &&
                        (member->kind() == kavri::json::Kind::Unsigned || member->kind() == kavri::json::Kind::Signed ||
                         member->kind() == kavri::json::Kind::Float);
    if (number) {
      in_tree.clear();
      if (!kavri::json::write_value(*member, in_tree).ok()) std::abort();
    }
    if (!kavri::json::write_value(checked.value(), picked).ok() || picked != in_tree) std::abort();
  }
  if (!bytes.empty() && bytes[0] == '"' && value.ok() != kavri::testing::decoded_slowly(bytes).has_value())
    std::abort();
  if (!value.ok()) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string first;
  if (!kavri::json::write_value(value.value(), first).ok()) std::abort();
  // Strings left in the bytes give the same document as strings copied.
  kavri::json::Arena beside;
  const kavri::Outcome<kavri::json::Value> in_place =
      kavri::json::read_bytes(bytes, beside, kavri::json::Strings::InText);
  std::string in_place_text;
  if (!in_place.ok() || !kavri::json::write_value(in_place.value(), in_place_text).ok() || in_place_text != first) {
    std::abort();
  }
  if (kavri::json::written_size(value.value()) != first.size()) std::abort();
  kavri::json::Arena again;
  kavri::Outcome<kavri::json::Value> reread = kavri::json::read_bytes(first, again);
  if (!reread.ok()) std::abort();
  std::string second;
  if (!kavri::json::write_value(reread.value(), second).ok() || second != first) std::abort();
  return 0;
}
