// The signal dispositions the helper runs with, whatever its parent left it.
#pragma once

namespace kavri {

// SIGCHLD at its default: under a parent that ignores it the system would
// reap the dialog tool itself, and every wait for the tool would fail with
// ECHILD. SIGPIPE ignored: a reader that has gone makes writes fail with EPIPE
// instead of ending the process. Called first thing by the entry.
void set_signal_dispositions();

}  // namespace kavri
