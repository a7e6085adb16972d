#include "platform/open_descriptors.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kavri {

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return fds;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc{} || end != name.data() + name.size() || fd < 0 || fd == own) continue;
    fds.push_back(fd);
  }
  (void)::closedir(directory);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace kavri
