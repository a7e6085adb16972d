// JSON strings written and read one byte at a time, the plainest way: what
// the writer's and the reader's block-at-a-time paths must give on any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace kavri::testing {

// The quoted, escaped text of `text`.
inline std::string escaped_slowly(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      const char* named = c == '\b'   ? "\\b"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : nullptr;
      out += named != nullptr ? std::string(named) : std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace reference_detail {

inline bool hex4(std::string_view text, std::size_t& at, unsigned& value) {
  if (text.size() - at < 4) return false;
  value = 0;
  for (std::size_t end = at + 4; at < end; ++at) {
    const char c = text[at];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

inline void put_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
    return;
  }
  const int continuations = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  static constexpr unsigned kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[continuations] | (code_point >> (6 * continuations)));
  for (int i = continuations - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((code_point >> (6 * i)) & 0x3F));
}

}  // namespace reference_detail

// The string that the JSON text `text` (a string, then only whitespace)
// stands for; nothing when it is not such a text or not UTF-8.
inline std::optional<std::string> decoded_slowly(std::string_view text) {
  using reference_detail::hex4;
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  std::size_t at = 1;
  for (;;) {
    if (at == text.size()) return std::nullopt;
    const char c = text[at++];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at == text.size()) return std::nullopt;
    const char letter = text[at++];
    const std::string_view letters = "\"\\/bfnrt", bytes = "\"\\/\b\f\n\r\t";
    if (const std::size_t known = letters.find(letter); known != std::string_view::npos) {
      out += bytes[known];
      continue;
    }
    unsigned code_point;
    if (letter != 'u' || !hex4(text, at, code_point) || (code_point >= 0xDC00 && code_point <= 0xDFFF))
      return std::nullopt;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      unsigned low;
      if (text.substr(at, 2) != "\\u") return std::nullopt;
      at += 2;
      if (!hex4(text, at, low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    reference_detail::put_utf8(out, code_point);
  }
  if (text.find_first_not_of(" \t\n\r", at) != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace kavri::testing
