#include "store/compare_and_swap.h"

namespace kavri {

Outcome<json::Document> handle_compare_and_swap(Env&, std::uint64_t, json::Document) {
  return fail("compare_and_swap is not built yet");
}

}  // namespace kavri
