#include "platform/signals.h"

#include <signal.h>

namespace kavri {

void set_signal_dispositions() {
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kavri
