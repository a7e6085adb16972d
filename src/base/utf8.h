// UTF-8 well-formedness, for texts that come from outside: the request, the
// strings of a JSON text, the items of a credential store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavri {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as well-formed UTF-8: each byte that starts no well-formed
// sequence becomes U+FFFD. For text from outside that goes into a response.
std::string with_replacement_characters(std::string_view bytes);

}  // namespace kavri
