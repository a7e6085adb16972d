// Any bytes through the reader; what it accepts, written and read back,
// gives the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kavri::json::Arena arena;
  kavri::Outcome<kavri::json::Value> value = kavri::json::read_bytes(bytes, arena);
  if (!value.ok()) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string first;
  if (!kavri::json::write_value(value.value(), first).ok()) std::abort();
  kavri::json::Arena again;
  kavri::Outcome<kavri::json::Value> reread = kavri::json::read_bytes(first, again);
  if (!reread.ok()) std::abort();
  std::string second;
  if (!kavri::json::write_value(reread.value(), second).ok() || second != first) std::abort();
  return 0;
}
