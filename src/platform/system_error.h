// How an operating-system failure reads inside an error text, and the errors
// that code above the system makes itself.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/env.h"

namespace kavri {

// The system's description of the error, then " (os error N)". Defined once
// per system, beside its Env (system_error_posix.cpp, system_error_windows.cpp).
std::string system_error_text(const SystemError& error);

// The system's error for a C library errno value, with its kind: on POSIX the
// number itself; elsewhere the system's nearest error of its own. For the few
// errors code above the system reports itself (ENOMEM, EIO) and for tests
// that inject one.
SystemError error_from_errno(int errno_value);

// system_error_text of error_from_errno.
inline std::string system_error_text(int errno_value) { return system_error_text(error_from_errno(errno_value)); }

// The failure of a step whose memory cannot be had: the step's own text, then
// the system error text of ENOMEM.
Failure memory_failure(std::string_view step_text);

}  // namespace kavri
