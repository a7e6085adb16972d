// What the helper does to itself before anything else: no core file and, where
// the system has the switch, no other process of the user may attach to it or
// read its memory, as ssh-agent does. A key or a state in memory stays there.
#pragma once

namespace kavri {

// Sets the core file limit to 0 and, on Linux, clears the dumpable flag
// (which also keeps ptrace and /proc/<pid>/mem out). On Windows a crash is
// kept from Windows Error Reporting; attaching is not refused there yet.
// Failures are ignored: nothing the helper does depends on them.
void forbid_core_dumps_and_attaching() noexcept;

}  // namespace kavri
