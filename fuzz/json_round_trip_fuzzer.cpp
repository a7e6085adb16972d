// Any bytes through the reader; what it accepts, written and read back,
// gives the same text again, of the size written_size counts. Checking
// without building accepts and refuses the same bytes with the same message,
// and picks the member the tree holds.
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
  kavri::Outcome<kavri::json::Value> checked = kavri::json::check_bytes(bytes, "revision");
  if (checked.ok() != value.ok() || (!value.ok() && checked.error() != value.error())) std::abort();
  if (value.ok()) {
    const kavri::json::Value* member = value.value().find("revision");
    std::string in_tree = "null", picked;
    const bool number = member != nullptr && (member->kind() == kavri::json::Kind::Unsigned ||
                                              member->kind() == kavri::json::Kind::Signed ||
                                              member->kind() == kavri::json::Kind::Float);
    if (number) {
      in_tree.clear();
      if (!kavri::json::write_value(*member, in_tree).ok()) std::abort();
    }
    if (!kavri::json::write_value(checked.value(), picked).ok() || picked != in_tree) std::abort();
  }
  if (!value.ok()) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string first;
  if (!kavri::json::write_value(value.value(), first).ok()) std::abort();
  if (kavri::json::written_size(value.value()) != first.size()) std::abort();
  kavri::json::Arena again;
  kavri::Outcome<kavri::json::Value> reread = kavri::json::read_bytes(first, again);
  if (!reread.ok()) std::abort();
  std::string second;
  if (!kavri::json::write_value(reread.value(), second).ok() || second != first) std::abort();
  return 0;
}
