#include "approval/approval_dialog.h"

namespace kavri {

Status refuse_nul_characters(const std::string& title, const std::string& message) {
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) {
    return fail("Unable to open the approval dialog: the title or message holds a NUL character.");
  }
  return {};
}

Outcome<json::Document> show_approval_dialog(Env& env, ApprovalDialog& dialog, const std::string& title,
                                             const std::string& message) {
  Outcome<bool> answer = dialog.ask(env, title, message);
  if (!answer.ok()) return std::move(answer).failure();

  json::Document document;
  document.root = json::make_object(document.arena, {{"approved", json::Value::boolean(answer.value())}});
  return document;
}

}  // namespace kavri
