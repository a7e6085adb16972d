#include "protocol/response.h"

namespace kavri {
namespace {

// Keeps every piece.
class Collector : public json::TextSink {
 public:
  bool take(std::string_view text) override {
    text_.append(text);
    return true;
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

Status write_response(const Outcome<json::Document>& outcome, std::string& rest, json::TextSink& sink) {
  rest = "{\"ok\":";
  Status written;
  if (outcome.ok()) {
    rest += "true,\"result\":";
    written = json::write_value(outcome.value().root, rest, sink);
  } else {
    rest += "false,\"error\":";
    written = json::write_value(json::Value::string(outcome.error()), rest, sink);
  }
  if (written.ok()) rest += "}\n";
  return written;
}

std::string response_line(const Outcome<json::Document>& outcome) {
  Collector pieces;
  std::string rest;
  if (!write_response(outcome, rest, pieces).ok()) return kFallbackResponseLine;
  return pieces.text() + rest;
}

}  // namespace kavri
