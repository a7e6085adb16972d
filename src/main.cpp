// kavri-secure-helper: one JSON request on standard input, one response line
// on standard output, exit status 0.
#include <signal.h>

#include <string>
#include <type_traits>
#include <variant>

#include "approval/approval_dialog.h"
#include "platform/env.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/standard_streams.h"
#include "store/compare_and_swap.h"
#include "store/delete_state.h"
#include "store/sealed_file.h"

namespace kavri {
namespace {

Outcome<json::Document> dispatch(Env& env, Request request, json::Arena request_arena) {
  return std::visit(
      [&](auto& r) -> Outcome<json::Document> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ReadState>) {
          return handle_read_state(env);
        } else if constexpr (std::is_same_v<R, CompareAndSwap>) {
          return handle_compare_and_swap(env, r.expected_revision, json::Document{std::move(request_arena), r.state});
        } else if constexpr (std::is_same_v<R, DeleteState>) {
          return delete_state(env, r.expected_revision);
        } else {
          return show_approval_dialog(env, r.title, r.message);
        }
      },
      request);
}

// Reads and decodes the request, then hands it to its action's handler.
Outcome<json::Document> run(Env& env) {
  Outcome<std::string> text = read_request_text(env);
  if (!text.ok()) return std::move(text).failure();
  json::Arena arena;
  Outcome<Request> request = decode_request(text.value(), arena);
  if (!request.ok()) return fail("Invalid helper request: " + request.error());
  return dispatch(env, std::move(request).value(), std::move(arena));
}

}  // namespace
}  // namespace kavri

int main() {
  // A reader that has gone makes writes fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  kavri::Env& env = kavri::default_env();
  kavri::occupy_closed_standard_streams(env);
  std::string line = kavri::response_line(kavri::run(env));
  return kavri::write_response_line(env, line);
}
