// Base64 with the standard alphabet and "=" padding, decoded strictly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"

namespace kavri {

// The padded base64 text of the bytes, with no line breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// The bytes of a canonical base64 text: standard alphabet only, padding present
// and canonical, unused low bits zero. Anything else (whitespace, line ends,
// the URL-safe alphabet, missing or extra padding) gives nullopt.
// The bytes are wiped when released, as they usually are key material.
std::optional<SecretBytes> base64_decode(std::string_view text);

}  // namespace kavri
