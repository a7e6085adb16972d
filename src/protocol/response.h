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

// The same line in pieces: the pieces that fill up on the way go to `sink`,
// the rest is left in `rest`. Fails when the value cannot be written or the
// sink refuses a piece; `rest` is then unfinished.
Status write_response(const Outcome<json::Document>& outcome, std::string& rest, json::TextSink& sink);

}  // namespace kavri
