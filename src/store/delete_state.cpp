#include "store/delete_state.h"

namespace kavri {

Outcome<json::Document> delete_state(Env&, std::uint64_t) { return fail("delete_state is not built yet"); }

}  // namespace kavri
