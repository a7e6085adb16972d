#include "document_generator.h"

#include <cstdint>
#include <cstdio>

namespace kavri::bench {
namespace {

// A fixed pseudo-random sequence, so every run measures the same document.
class Sequence {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

void append_number(std::string& out, double value) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%.17g", value);
  out.append(buffer, static_cast<std::size_t>(n));
}

void append_connection(std::string& out, Sequence& seq, std::size_t index) {
  out += "\"conn-";
  out += std::to_string(index);
  out += "\":{\"displayName\":\"Workspace \\\"";
  out += std::to_string(seq.below(100000));
  out += "\\\" \\u00e9t\\u00e9\",\"endpoint\":\"https:\\/\\/api.example.com\\/v2\\/tenants\\/";
  out += std::to_string(seq.next());
  out += "\",\"enabled\":";
  out += seq.below(2) != 0 ? "true" : "false";
  out += ",\"port\":";
  out += std::to_string(1024 + seq.below(60000));
  out += ",\"retryBackoff\":";
  append_number(out, seq.unit() * 30.0);
  out += ",\"scopes\":[\"read\",\"write\",\"admin\\tline\\nbreak\"],\"createdAt\":";
  out += std::to_string(1700000000000ull + seq.below(100000000000ull));
  out += ",\"weights\":[";
  append_number(out, seq.unit());
  out += ',';
  append_number(out, -seq.unit() * 1e-3);
  out += ',';
  out += std::to_string(seq.below(1000));
  out += "],\"owner\":null}";
}

void append_snapshot(std::string& out, Sequence& seq, std::size_t index) {
  out += "\"snap-";
  out += std::to_string(index);
  out += "\":{\"etag\":\"W/\\\"";
  out += std::to_string(seq.next());
  out += "\\\"\",\"latencyMs\":";
  append_number(out, seq.unit() * 250.0);
  out += ",\"status\":";
  out += std::to_string(200 + seq.below(300));
  out += ",\"body\":\"{\\\"items\\\":[1,2,3],\\\"note\\\":\\\"caf\\u00e9 \\u2603\\\"}\"}";
}

}  // namespace

std::string companion_document(std::size_t bytes) {
  Sequence seq;
  std::string out = "{\"apiSnapshots\":{";
  std::string connections = "\"connections\":{";
  std::size_t index = 0;
  // Half of the bytes go to snapshots, half to connections.
  while (out.size() < bytes / 2) {
    if (index > 0) out += ',';
    append_snapshot(out, seq, index++);
  }
  index = 0;
  while (connections.size() < bytes / 2) {
    if (index > 0) connections += ',';
    append_connection(connections, seq, index++);
  }
  out += "},";
  out += connections;
  out += "},\"revision\":42,\"schemaVersion\":1,\"workspacePolicies\":{\"default\":{\"allowExport\":false}}}";
  return out;
}

std::string float_document(std::size_t bytes) {
  Sequence seq;
  std::string out = "{\"samples\":[";
  bool first = true;
  while (out.size() < bytes) {
    if (!first) out += ',';
    first = false;
    double magnitude = static_cast<double>(seq.below(40)) - 20.0;
    append_number(out, (seq.unit() - 0.5) * __builtin_pow(10.0, magnitude));
  }
  out += "]}";
  return out;
}

std::string objects_document(std::size_t bytes) {
  Sequence seq;
  std::string out = "{\"items\":[";
  for (std::size_t index = 0; out.size() < bytes; ++index) {
    if (index > 0) out += ',';
    out += "{\"id\":\"";
    for (int i = 0; i < 2; ++i) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(seq.next()));
      out += hex;
    }
    out += "\",\"title\":\"Task ";
    out += std::to_string(index);
    out += " of the weekly review\",\"done\":";
    out += seq.below(2) != 0 ? "true" : "false";
    out += ",\"priority\":";
    out += std::to_string(seq.below(5));
    out += ",\"updatedAt\":";
    out += std::to_string(1700000000000ull + seq.below(100000000000ull));
    out += '}';
  }
  out += "],\"revision\":1,\"schemaVersion\":1}";
  return out;
}

}  // namespace kavri::bench
