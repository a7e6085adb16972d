#include "protocol/response.h"

namespace kavri {

std::string response_line(const Outcome<json::Document>& outcome) {
  std::string line = "{\"ok\":";
  if (outcome.ok()) {
    line += "true,\"result\":";
    if (!json::write_value(outcome.value().root, line).ok()) return kFallbackResponseLine;
  } else {
    line += "false,\"error\":";
    if (!json::write_value(json::Value::string(outcome.error()), line).ok()) return kFallbackResponseLine;
  }
  line += "}\n";
  return line;
}

}  // namespace kavri
