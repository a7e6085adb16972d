// Text between the helper, which speaks UTF-8, and the calls of Windows, which
// take UTF-16; and the system's own description of an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri {

// `text` in UTF-16; nullopt when it is not UTF-8.
std::optional<std::wstring> to_utf16(std::string_view text);

// `text` in UTF-8; nullopt when it is not UTF-16 (an unpaired surrogate).
std::optional<std::string> to_utf8(std::wstring_view text);

// What FormatMessageW says of a system error code, in UTF-8, without its
// trailing line break; empty when the system has no text for it.
std::string windows_error_description(unsigned long code);

}  // namespace kavri
