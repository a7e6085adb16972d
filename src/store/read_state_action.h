// The "read_state" action: the current state, read under the store lock (store/read_state.h reads it).
#pragma once

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;
struct Services;

// The "read_state" action: {"state": document}.
Outcome<json::Document> handle_read_state(Env& env, const Services& services);

}  // namespace kavri
