// Floats in the writer's form: positional from 1e-5 to below 1e16, else
// scientific, always with the shortest round-trip digits.
#include "protocol/json_float_text.h"

#include <charconv>
#include <cstring>
#include <string>

#include "protocol/json.h"

namespace kavri::json {
namespace {

// The decimal exponent of to_chars' scientific text from just past its 'e'
// ("+02", "-308") to `end`.
int scientific_exponent(const char* p, const char* end) {
  const bool negative = *p == '-';
  int exponent = 0;
  for (++p; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  return negative ? -exponent : exponent;
}

char* put_zeros(char* out, int count) {
  std::memset(out, '0', static_cast<std::size_t>(count));
  return out + count;
}

char* put_bytes(char* out, const char* bytes, int count) {
  std::memcpy(out, bytes, static_cast<std::size_t>(count));
  return out + count;
}

}  // namespace

char* put_float(double value, char* out) {
  // to_chars in scientific form gives the shortest round-trip digits:
  // "-1.2345e+02" holds the digits 12345 and the exponent 2.
  char scientific[kMaxFloatText];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const char* p = scientific;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  digits[0] = *p++;
  int n = 1;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  const int exponent = scientific_exponent(p + 1, end);
  if (exponent < -5 || exponent > 15) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = put_bytes(out, digits + 1, n - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
  }
  if (exponent < 0) {
    out = put_bytes(out, "0.", 2);
    out = put_zeros(out, -exponent - 1);
    return put_bytes(out, digits, n);
  }
  if (exponent >= n - 1) {
    out = put_bytes(out, digits, n);
    out = put_zeros(out, exponent - n + 1);
    return put_bytes(out, ".0", 2);
  }
  out = put_bytes(out, digits, exponent + 1);
  *out++ = '.';
  return put_bytes(out, digits + exponent + 1, n - exponent - 1);
}

void write_float(double value, std::string& out) {
  char text[kMaxFloatText];
  out.append(text, static_cast<std::size_t>(put_float(value, text) - text));
}

}  // namespace kavri::json
