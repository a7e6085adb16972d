// Any bytes as a request: decoding and the response line never crash, and
// the line is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "protocol/request.h"
#include "protocol/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The entry refuses other input before decoding.
  if (!kavri::is_valid_utf8(text)) return -1;
  kavri::json::Arena arena;
  kavri::Outcome<kavri::Request> request = kavri::decode_request(text, arena);
  kavri::json::Document document;
  if (request.ok()) {
    if (const auto* cas = std::get_if<kavri::CompareAndSwap>(&request.value())) document.root = cas->state;
  }
  std::string line = request.ok() ? kavri::response_line(std::move(document))
                                  : kavri::response_line(kavri::fail("Invalid helper request: " + request.error()));
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!kavri::is_valid_utf8(line)) std::abort();
  return 0;
}
