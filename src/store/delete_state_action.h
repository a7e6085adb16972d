// The removal of the companion state and its key.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;
struct Services;

// The "delete_state" action: {"deleted": true, "revision": n}.
Outcome<json::Document> handle_delete_state(Env& env, const Services& services, std::uint64_t expected_revision);

}  // namespace kavri
