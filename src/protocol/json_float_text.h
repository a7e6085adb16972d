// The writer's text of a finite double, put straight into a buffer.
#pragma once

#include <cstddef>

namespace kavri::json {

// The most bytes put_float writes.
inline constexpr std::size_t kMaxFloatText = 32;

// Writes the shortest text that reads back as `value` at `out` (which has room
// for kMaxFloatText bytes) and returns its end. The value must be finite.
char* put_float(double value, char* out);

}  // namespace kavri::json
