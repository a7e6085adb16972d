// The JSON writer: compact text, shortest round-trip floats.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/json.h"

namespace kavri::json {
namespace {

// What each byte becomes inside a string: 0 for itself, else the character
// after the backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}

constexpr std::array<char, 256> kEscapes = make_escapes();

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* data = text.data();
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(data[i])];
    if (escape == 0) continue;
    out.append(data + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(data[i]);
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(unicode, 6);
    } else {
      const char pair[2] = {'\\', escape};
      out.append(pair, 2);
    }
  }
  out.append(data + run, text.size() - run);
  out.push_back('"');
}

template <class Integer>
void write_integer(Integer n, std::string& out) {
  char buffer[24];
  std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, static_cast<std::size_t>(end.ptr - buffer));
}

// The text under construction and, when writing in pieces, where full pieces go.
struct Output {
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  std::string& text;
  TextSink* sink;

  // Hands the text over once it makes a piece; false when the sink refuses it.
  bool pass_full_piece() { return sink == nullptr || text.size() < kPiece || pass_piece(); }
  bool pass_piece() {
    const bool taken = sink->take(text);
    text.clear();
    return taken;
  }
  bool put_verbatim(std::string_view verbatim) {
    if (sink == nullptr || verbatim.size() < kPiece) {
      text.append(verbatim);
      return pass_full_piece();
    }
    return pass_piece() && sink->take(verbatim);
  }
};

Status refused() { return fail("the written text was not taken"); }

Status write_container(const Value& value, Output& out);

Status write_any(const Value& value, Output& output) {
  std::string& out = output.text;
  switch (value.kind()) {
    case Kind::Null:
      out.append("null", 4);
      return {};
    case Kind::Bool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return {};
    case Kind::Unsigned:
      write_integer(value.as_unsigned(), out);
      return {};
    case Kind::Signed:
      write_integer(value.as_signed(), out);
      return {};
    case Kind::Float:
      if (!std::isfinite(value.as_float())) return fail("JSON cannot hold a number that is not finite");
      write_float(value.as_float(), out);
      return {};
    case Kind::String:
      write_string(value.as_string(), out);
      return {};
    case Kind::Verbatim:
      if (!output.put_verbatim(value.as_string())) return refused();
      return {};
    case Kind::Array:
    case Kind::Object:
      return write_container(value, output);
  }
  return {};
}

Status write_container(const Value& value, Output& output) {
  std::string& out = output.text;
  if (value.kind() == Kind::Array) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      if (Status s = write_any(item, output); !s.ok()) return s;
      if (!output.pass_full_piece()) return refused();
    }
    out.push_back(']');
    return {};
  }
  out.push_back('{');
  bool first = true;
  for (const Member& member : value.members()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(member.key, out);
    out.push_back(':');
    if (Status s = write_any(member.value, output); !s.ok()) return s;
    if (!output.pass_full_piece()) return refused();
  }
  out.push_back('}');
  return {};
}

}  // namespace

Status write_value(const Value& value, std::string& out) {
  Output output{out, nullptr};
  return write_any(value, output);
}

Status write_value(const Value& value, std::string& out, TextSink& sink) {
  Output output{out, &sink};
  return write_any(value, output);
}

std::size_t written_size(const Value& value) {
  // The text is written into a small buffer that is counted and reused.
  struct Counter : TextSink {
    std::size_t count = 0;
    bool take(std::string_view text) override {
      count += text.size();
      return true;
    }
  } counter;
  std::string rest;
  if (!write_value(value, rest, counter).ok()) return 0;
  return counter.count + rest.size();
}

void write_float(double value, std::string& out) {
  // to_chars in scientific form gives the shortest round-trip digits:
  // "-1.2345e+02" holds the digits 12345 and the exponent 2.
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const char* p = scientific;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -5 || exponent > 15) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    write_integer(exponent < 0 ? -exponent : exponent, out);
  } else if (exponent < 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (exponent >= n - 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exponent - n + 1), '0');
    out.append(".0", 2);
  } else {
    out.append(digits, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
  }
}

}  // namespace kavri::json
