// The descriptors this process has open, as the system lists them.
#pragma once

#include <vector>

namespace kavri {

// The descriptors open in this process, in ascending order, as /proc/self/fd
// lists them (the list's own descriptor left out); empty where there is no
// such list (a system without /proc, or one not mounted).
std::vector<int> open_descriptors();

}  // namespace kavri
