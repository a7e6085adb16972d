#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kavri {

// How an operating-system failure reads inside an error text:
// the system's description, then " (os error N)".
std::string system_error_text(int error_number);

// The failure of a step whose memory cannot be had: the step's own text, then
// ENOMEM's system error text.
Failure memory_failure(std::string_view step_text);

}  // namespace kavri
