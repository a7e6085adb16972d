// A crash of the helper on Windows shows no dialog and hands nothing to
// Windows Error Reporting, whose report would carry the process's memory. No
// library planted beside the helper or in its working directory is loaded.
#include <windows.h>

#include "platform/process_hardening.h"

namespace kavri {

void harden_process() noexcept {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  (void)HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

}  // namespace kavri
