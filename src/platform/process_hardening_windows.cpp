// A crash of the helper on Windows by an unhandled exception shows no dialog
// and is not handed to Windows Error Reporting, whose report would carry the
// process's memory. A fail-fast exit (the heap's on corruption, below) passes
// by the error mode and still reaches Windows Error Reporting where the
// machine has it enabled. No library planted beside the helper or in its
// working directory is loaded.
#include <windows.h>

#include "platform/process_hardening.h"

namespace kavri {

void harden_process() noexcept {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  (void)HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

}  // namespace kavri
