// kavri-secure-helper: one JSON request on standard input, one response line
// on standard output, exit status 0.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <type_traits>

#include "approval/approval_dialog.h"
#include "platform/env.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/utf8.h"
#include "store/compare_and_swap.h"
#include "store/delete_state.h"
#include "store/sealed_file.h"

namespace kavri {
namespace {

// All of standard input. A closed standard input reads as empty.
Outcome<std::string> read_all_input(Env& env) {
  std::string text;
  SysStatus read = read_to_end(env, STDIN_FILENO, text);
  if (!read.ok() && read.error != EBADF) return fail("Unable to read helper request: " + system_error_text(read.error));
  if (!is_valid_utf8(text)) return fail("Unable to read helper request: stream did not contain valid UTF-8");
  return text;
}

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

Outcome<json::Document> run(Env& env) {
  json::Arena arena;
  Outcome<Request> request = [&]() -> Outcome<Request> {
    Outcome<std::string> text = read_all_input(env);
    if (!text.ok()) return std::move(text).failure();
    Outcome<Request> decoded = decode_request(text.value(), arena);
    if (!decoded.ok()) return fail("Invalid helper request: " + decoded.error());
    return decoded;
  }();
  if (!request.ok()) return std::move(request).failure();
  return dispatch(env, std::move(request).value(), std::move(arena));
}

// Writes the whole line. A closed standard output discards it.
int write_response(Env& env, const std::string& line) {
  SysStatus wrote = write_all(env, STDOUT_FILENO, line);
  if (wrote.ok() || wrote.error == EBADF) return 0;
  std::string diagnostic =
      "kavri-secure-helper: unable to write the response: " + system_error_text(wrote.error) + "\n";
  (void)env.write_file(STDERR_FILENO, diagnostic.data(), diagnostic.size());
  return 1;
}

}  // namespace
}  // namespace kavri

int main() {
  // A reader that has gone makes writes fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  kavri::Env& env = kavri::default_env();
  std::string line = kavri::response_line(kavri::run(env));
  return kavri::write_response(env, line);
}
