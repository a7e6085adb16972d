#include "platform/process_hardening.h"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace kavri {

void harden_process() noexcept {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace kavri
