// System errors as POSIX systems name them: errno values.
#include <string.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kavri {

SystemError error_from_errno(int errno_value) {
  switch (errno_value) {
    case 0:
      return {};
    case ENOENT:
      return {errno_value, ErrorKind::NotFound};
    case EINTR:
      return {errno_value, ErrorKind::Interrupted};
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return {errno_value, ErrorKind::WouldBlock};
    case EBADF:
      return {errno_value, ErrorKind::BadHandle};
    case ENOMEM:
      return {errno_value, ErrorKind::NoMemory};
    case ECONNREFUSED:
      return {errno_value, ErrorKind::ConnectionRefused};
    default:
      return {errno_value, ErrorKind::Other};
  }
}

std::string system_error_text(const SystemError& error) {
  char buffer[256];
  buffer[0] = '\0';
  // GNU strerror_r may return a static string instead of filling the buffer;
  // the XSI form fills the buffer and returns an int.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* description = strerror_r(error.code, buffer, sizeof buffer);
#else
  const char* description = strerror_r(error.code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  std::string text(description);
  text += " (os error ";
  text += std::to_string(error.code);
  text += ')';
  return text;
}

}  // namespace kavri
