#pragma once

#include <string>

namespace kavri {

// How an operating-system failure reads inside an error text:
// the system's description, then " (os error N)".
std::string system_error_text(int error_number);

}  // namespace kavri
