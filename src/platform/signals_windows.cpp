// Windows has neither of the signals the POSIX entry sets: a write to a pipe
// whose reader has gone fails with an error (ERROR_NO_DATA) instead of ending
// the process, and the helper waits for no child process.
#include "platform/signals.h"

namespace kavri {

void set_signal_dispositions() {}

}  // namespace kavri
