// Replaces the state file with a new sealed state, through the staged file and
// the backup, so that a reader always finds a complete state.
#pragma once

#include <cstdint>
#include <span>

#include "base/outcome.h"
#include "store/locations.h"

namespace kavri {

class Env;

// In the held directory: writes nonce then ciphertext-with-tag to the staged
// state file, flushes it, moves the current state file aside, renames the
// staged file into place, flushes the directory and removes the backup.
Status write_state(Env& env, const StoreDirectory& directory, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> sealed);

}  // namespace kavri
