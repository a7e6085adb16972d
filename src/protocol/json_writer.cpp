#include "protocol/json.h"

namespace kavri::json {

Status write_value(const Value&, std::string&) { return fail("JSON writer not built yet"); }
void write_float(double, std::string&) {}

}  // namespace kavri::json
