// The services of the platform this helper is built for, put together in the
// one composition file that the build compiles for it (services/apple.cpp,
// services/linux.cpp or services/windows.cpp). The parts it puts together are
// picked by the CMakeLists of their own rooms: the Env and the system's error
// texts in platform/, the cipher in crypto/, the credential store in keys/ and
// the dialog in approval/.
#pragma once

#include "services/services.h"

namespace kavri {

// The operating system's own credential store, made on first use.
CredentialStore& platform_credential_store();

// The services of the helper process, made on first use. One process performs
// one action, under the store lock, so its credential store remembers a key
// once found and asks the platform's store only once for it.
const Services& platform_services();

}  // namespace kavri
