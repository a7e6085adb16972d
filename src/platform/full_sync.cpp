#include "platform/full_sync.h"

#include <cerrno>

namespace kavri {

bool full_flush_refused(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOTTY;
}

int flush_fully(int fd, FlushCall full_flush, FlushCall plain_flush) {
  int error = full_flush(fd);
  if (error != 0 && full_flush_refused(error)) error = plain_flush(fd);
  return error;
}

}  // namespace kavri
