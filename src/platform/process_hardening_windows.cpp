// A crash of the helper on Windows shows no dialog and hands nothing to
// Windows Error Reporting, whose report would carry the process's memory.
#include <windows.h>

#include "platform/process_hardening.h"

namespace kavri {

void forbid_core_dumps_and_attaching() noexcept {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace kavri
