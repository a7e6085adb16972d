// The files that hold the sealed state: reading the current one and removing
// them all. Replacing the state is write_state.h's.
#pragma once

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "store/locations.h"

namespace kavri {

class Env;

// Reads the whole state file, else the whole backup state file, of the held
// directory into `content`, in place of what it held; a link at either name
// is refused, never followed. Fails with FailureCode::NotFound when neither
// exists.
Status read_state_file(Env& env, const StoreDirectory& directory, SecretBytes& content);

// Removes the backup, staged and state files in that order, stopping at the
// first that exists but cannot be removed, and flushes the directory.
Status remove_state_files(Env& env, const StoreDirectory& directory);

}  // namespace kavri
