#include "platform/system_error.h"

#include <string.h>

#include <cerrno>

namespace kavri {

std::string system_error_text(int error_number) {
  char buffer[256];
  buffer[0] = '\0';
  // GNU strerror_r may return a static string instead of filling the buffer;
  // the XSI form fills the buffer and returns an int.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
#else
  const char* description = strerror_r(error_number, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  std::string text(description);
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

Failure memory_failure(std::string_view step_text) {
  return fail(std::string(step_text) + system_error_text(ENOMEM), FailureCode::Unavailable);
}

}  // namespace kavri
