// POSIX paths: names parted by '/', one root.
#include "platform/path.h"

namespace kavri {

const PathSyntax kSystemPathSyntax{"/", false};

}  // namespace kavri
