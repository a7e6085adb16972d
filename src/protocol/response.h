// The response envelope: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
#pragma once

#include <string>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

// Used when the response cannot be serialised.
inline constexpr char kFallbackResponseLine[] = "{\"ok\":false,\"error\":\"Unable to serialize helper response.\"}\n";

// The response line for an outcome, ending with one line feed.
std::string response_line(const Outcome<json::Document>& outcome);

}  // namespace kavri
