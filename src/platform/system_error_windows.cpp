// System error texts on Windows: the error codes of GetLastError, described
// by FormatMessageW.
#include <windows.h>

#include "platform/system_error.h"
#include "platform/windows_text.h"

namespace kavri {

std::string system_error_text(int error_number) {
  std::string text = windows_error_description(static_cast<unsigned long>(error_number));
  if (text.empty()) text = "Unknown error";
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

Failure memory_failure(std::string_view step_text) {
  return fail(std::string(step_text) + system_error_text(ERROR_NOT_ENOUGH_MEMORY), FailureCode::Unavailable);
}

}  // namespace kavri
