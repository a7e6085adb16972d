#include "file_probes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavri::testing {

int mode_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

bool modes_readable() { return true; }

bool another_could_lock(const std::string& path) {
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (other < 0) std::abort();
  bool locked = ::flock(other, LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno != EWOULDBLOCK) std::abort();
  ::close(other);
  return locked;
}

}  // namespace kavri::testing
