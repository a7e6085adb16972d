#include "protocol/value_description.h"

#include <charconv>

namespace kavri::json {
namespace {

// The length of the UTF-8 sequence at the start of `text` and its code point;
// a byte that does not start a well-formed sequence counts as U+FFFD.
std::size_t decode_one(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) {
    code_point = 0xFFFD;
    return 1;
  }
  code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      code_point = 0xFFFD;
      return 1;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return length;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c;
    const std::size_t length = decode_one(text, c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_control(c)) {
          char hex[8];
          char* end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(c), 16).ptr;
          out += "\\u{";
          out.append(hex, static_cast<std::size_t>(end - hex));
          out += '}';
        } else if (c == 0xFFFD && length == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

std::string describe_value(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(value.as_signed()) + "`";
    case Kind::Float: {
      std::string text = "floating point `";
      write_float(value.as_float(), text);
      return text + "`";
    }
    case Kind::String:
      return "string " + debug_quote(value.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
    case Kind::Verbatim:
      break;
  }
  return "map";
}

}  // namespace kavri::json
