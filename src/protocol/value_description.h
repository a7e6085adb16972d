// How request decoding names a value it did not expect: "integer `5`",
// "string \"3\"", "floating point `1.0`", "sequence", "map".
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace kavri::json {

std::string describe_value(const Value& value);

// The text between double quotes, with quotes and backslashes escaped and
// control characters written as \t, \r, \n, \0 or \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace kavri::json
