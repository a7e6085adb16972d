#include "platform/file.h"

namespace kavri {

SysResult<FileHandle> open_handle(Env& env, const std::string& path, int flags, mode_t mode) {
  SysResult<int> opened = env.open_file(path, flags, mode);
  if (!opened.ok()) return {FileHandle(), opened.error};
  return {FileHandle(env, opened.value), 0};
}

}  // namespace kavri
