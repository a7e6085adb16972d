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
  // On macOS this is all the process does for itself: no core file. Refusing
  // a debugger and ignoring DYLD_* variables is the Hardened Runtime's, turned
  // on when the helper is signed.
  struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace kavri
