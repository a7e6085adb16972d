// The revision that orders every change of the companion state.
#pragma once

#include <cstdint>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

class Env;

// The document's "revision" member when it is a non-negative integer that
// fits in 64 bits; 0 in every other case.
std::uint64_t stored_revision(const json::Value& document);

// The stored revision, or the reload-and-retry text when it is not `expected`.
Outcome<std::uint64_t> check_revision(const json::Value& document, std::uint64_t expected);

// read_state, then the revision check on its document: the stored revision.
// The document itself is released before this returns.
Outcome<std::uint64_t> check_current_revision(Env& env, std::uint64_t expected);

}  // namespace kavri
