#include "protocol/request.h"

namespace kavri {

Outcome<Request> decode_request(std::string_view, json::Arena&) { return fail("request decoding not built yet"); }

}  // namespace kavri
