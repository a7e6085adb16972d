// System errors as Windows names them: the codes of GetLastError, described
// by FormatMessageW.
#include <windows.h>

#include <cerrno>

#include "platform/system_error.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kavri {

SystemError windows_error(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {static_cast<int>(code), ErrorKind::NotFound};
    case ERROR_OPERATION_ABORTED:
      return {static_cast<int>(code), ErrorKind::Interrupted};
    case WSAEWOULDBLOCK:
      return {static_cast<int>(code), ErrorKind::WouldBlock};
    case ERROR_INVALID_HANDLE:
      return {static_cast<int>(code), ErrorKind::BadHandle};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {static_cast<int>(code), ErrorKind::NoMemory};
    case WSAECONNREFUSED:
      return {static_cast<int>(code), ErrorKind::ConnectionRefused};
    default:
      return {static_cast<int>(code), ErrorKind::Other};
  }
}

SystemError hresult_error(long result) {
  if (HRESULT_FACILITY(result) == FACILITY_WIN32)
    return windows_error(static_cast<unsigned long>(HRESULT_CODE(result)));
  return {static_cast<int>(result), ErrorKind::Other};
}

SystemError last_windows_error() { return windows_error(GetLastError()); }

SystemError error_from_errno(int errno_value) {
  struct Pair {
    int errno_value;
    DWORD code;
  };
  // The system's nearest error for each C library error that code above the
  // system or a test names.
  static constexpr Pair kNearest[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EINTR, ERROR_OPERATION_ABORTED},
      {EAGAIN, WSAEWOULDBLOCK},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EIO, ERROR_IO_DEVICE},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {EISDIR, kErrorDirectoryNotSupported},
      {ENOTDIR, ERROR_DIRECTORY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ELOOP, kErrorStoppedOnSymlink},
      {EPIPE, ERROR_NO_DATA},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EBUSY, ERROR_BUSY},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSYS, ERROR_NOT_SUPPORTED},
      {ECONNREFUSED, WSAECONNREFUSED},
  };
  if (errno_value == 0) return {};
  for (const Pair& pair : kNearest) {
    if (pair.errno_value == errno_value) return windows_error(pair.code);
  }
  return windows_error(ERROR_GEN_FAILURE);
}

std::string system_error_text(const SystemError& error) {
  std::string text = windows_error_description(static_cast<unsigned long>(error.code));
  if (text.empty()) text = "Unknown error";
  text += " (os error ";
  text += std::to_string(error.code);
  text += ')';
  return text;
}

}  // namespace kavri
