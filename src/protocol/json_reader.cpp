#include "protocol/json.h"

namespace kavri::json {

Outcome<Value> read_bytes(std::string_view, Arena&) { return fail("JSON reader not built yet"); }

}  // namespace kavri::json
