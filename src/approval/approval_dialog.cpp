#include "approval/approval_dialog.h"

namespace kavri {

Outcome<json::Document> show_approval_dialog(Env&, const std::string&, const std::string&) {
  return fail("approve is not built yet");
}

}  // namespace kavri
