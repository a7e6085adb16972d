// Windows paths: names parted by '\' or '/', a root on every drive.
#include "platform/path.h"

namespace kavri {

const PathSyntax kSystemPathSyntax{"/\\", true};

}  // namespace kavri
