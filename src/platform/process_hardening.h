// What the helper does to itself before anything else, so that a key or a
// state in its memory stays there.
#pragma once

namespace kavri {

// Linux: no core file (the limit set to 0) and the dumpable flag cleared,
// which also keeps ptrace and /proc/<pid>/mem out, as ssh-agent does.
// macOS: no core file (the limit set to 0), nothing more. A debugger attaching
// and DYLD_* variables (a library inserted by DYLD_INSERT_LIBRARIES) are
// refused only by the Hardened Runtime, which the helper's code signature
// turns on; a helper signed without it has neither protection.
// Windows: no crash dialog and no error report that could carry memory, no
// library searched for beside the helper or in the working directory (only
// the system directory, so call it before anything loads a library), and the
// process ends on a corrupted heap. Failures are ignored: nothing the helper
// does depends on them.
void harden_process() noexcept;

}  // namespace kavri
