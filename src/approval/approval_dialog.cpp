#include "approval/approval_dialog.h"

namespace kavri {

Outcome<json::Document> show_approval_dialog(Env& env, ApprovalDialog& dialog, const std::string& title,
                                             const std::string& message) {
  Outcome<bool> answer = dialog.ask(env, title, message);
  if (!answer.ok()) return std::move(answer).failure();

  json::Document document;
  document.root = json::make_object(document.arena, {{"approved", json::Value::boolean(answer.value())}});
  return document;
}

}  // namespace kavri
