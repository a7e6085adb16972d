// The revision-checked replacement of the companion state.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;
struct Services;

// The "compare_and_swap" action: {"revision": n, "state": document}.
// Takes the request's state with its arena, so that it is freed once sealed.
Outcome<json::Document> handle_compare_and_swap(Env& env, const Services& services, std::uint64_t expected_revision,
                                                json::Document state);

}  // namespace kavri
