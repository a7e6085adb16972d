// The revision that orders every change of the companion state.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "protocol/json.h"
#include "store/locations.h"

namespace kavri {

class Env;
struct Services;

// A revision member's value when it is a non-negative integer that fits in
// 64 bits; 0 for every other value.
std::uint64_t revision_number(const json::Value& revision);

// The revision check on the current document, which is checked in full as
// read_state would read it but not built: the stored revision, or the
// reload-and-retry failure when it is not `expected`. `storage` is left with
// the memory the reading used, for the next buffer of the state's size.
Outcome<std::uint64_t> check_current_revision(Env& env, const Services& services, const StoreLayout& layout,
                                              std::uint64_t expected, SecretBytes& storage);

}  // namespace kavri
