#include "platform/system_error.h"

#include <cerrno>

namespace kavri {

Failure memory_failure(std::string_view step_text) {
  return fail(std::string(step_text) + system_error_text(ENOMEM), FailureCode::Unavailable);
}

}  // namespace kavri
