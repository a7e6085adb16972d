// The sealed state file: AES-256-GCM of the serialised companion state.
#pragma once

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// The "read_state" action: {"state": document}.
Outcome<json::Document> handle_read_state(Env& env);

}  // namespace kavri
