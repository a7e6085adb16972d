// UTF-8 well-formedness, for texts that come from outside: the request, the
// strings of a JSON text, the items of a credential store.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavri {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kavri
