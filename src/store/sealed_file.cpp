#include "store/sealed_file.h"

namespace kavri {

Outcome<json::Document> handle_read_state(Env&) { return fail("read_state is not built yet"); }

}  // namespace kavri
