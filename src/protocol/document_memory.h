// Memory for the document of a large text.
#pragma once

#include <cstddef>

#include "platform/env.h"
#include "protocol/json.h"

namespace kavri {

// Readies `arena` for the document read from a text of `text_size` bytes. A
// large text gets one block with room for all its values at once, on huge
// pages where the system has them; a small one gets nothing. False, with the
// arena unchanged, when that block cannot be had.
[[nodiscard]] bool reserve_document_memory(Env& env, json::Arena& arena, std::size_t text_size);

}  // namespace kavri
