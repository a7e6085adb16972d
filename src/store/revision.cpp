#include "store/revision.h"

#include <string>

#include "store/sealed_file.h"

namespace kavri {

std::uint64_t stored_revision(const json::Value& document) {
  const json::Value* revision = document.find("revision");
  if (revision == nullptr) return 0;
  switch (revision->kind()) {
    case json::Kind::Unsigned:
      return revision->as_unsigned();
    case json::Kind::Signed:
      return revision->as_signed() < 0 ? 0 : static_cast<std::uint64_t>(revision->as_signed());
    default:
      return 0;
  }
}

Outcome<std::uint64_t> check_revision(const json::Value& document, std::uint64_t expected) {
  std::uint64_t stored = stored_revision(document);
  if (stored != expected) {
    return fail("Companion store changed from revision " + std::to_string(expected) + " to " +
                std::to_string(stored) + "; reload and retry.");
  }
  return stored;
}

Outcome<std::uint64_t> check_current_revision(Env& env, std::uint64_t expected) {
  Outcome<json::Document> current = read_state(env);
  if (!current.ok()) return std::move(current).failure();
  return check_revision(current.value().root, expected);
}

}  // namespace kavri
