// The choices of the platform this helper is built for, made in the one
// composition file that the build compiles for it (services/apple.cpp or
// services/linux.cpp). A new platform is one new such file.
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
