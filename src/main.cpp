// kavri-secure-helper: one JSON request on standard input, one response line
// on standard output, exit status 0.
#include <cstddef>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <variant>

#include "approval/approval_dialog.h"
#include "platform/env.h"
#include "platform/process_hardening.h"
#include "platform/signals.h"
#include "platform/system_error.h"
#include "protocol/document_memory.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/standard_streams.h"
#include "services/platform_services.h"
#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store/read_state_action.h"

namespace kavri {
namespace {

// One overload per action; with none for every other type, an action without
// its handler does not compile.
template <class... Handlers>
struct PerAction : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
PerAction(Handlers...) -> PerAction<Handlers...>;

Outcome<json::Document> dispatch(Env& env, const Services& services, Request request, json::Arena request_arena) {
  return std::visit(
      PerAction{
          [&](const ReadState&) { return handle_read_state(env, services); },
          [&](const CompareAndSwap& r) {
            return handle_compare_and_swap(env, services, r.expected_revision,
                                           json::Document{std::move(request_arena), r.state, {}});
          },
          [&](const DeleteState& r) { return handle_delete_state(env, services, r.expected_revision); },
          [&](const Approve& r) { return show_approval_dialog(env, services.approval_dialog, r.title, r.message); },
      },
      request);
}

// Reads and decodes the request. Its values are copies in `arena`, so the
// text, as large as the state it may carry, is released here.
Outcome<Request> read_request(Env& env, json::Arena& arena) {
  constexpr const char* kReadFailed = "Unable to read helper request: ";
  Outcome<SecretBytes> text = read_request_text(env);
  if (!text.ok()) return std::move(text).failure();
  if (!reserve_document_memory(env, arena, text.value().size())) return memory_failure(kReadFailed);
  Outcome<Request> request = decode_request(text.value().bytes(), arena);
  if (request.is(FailureCode::Unavailable)) return fail(kReadFailed + request.error(), FailureCode::Unavailable);
  if (!request.ok()) return fail("Invalid helper request: " + request.error());
  return request;
}

// Reads and decodes the request, then hands it to its action's handler.
Outcome<json::Document> run(Env& env, const Services& services) {
  json::Arena arena;
  Outcome<Request> request = read_request(env, arena);
  if (!request.ok()) return std::move(request).failure();
  return dispatch(env, services, std::move(request).value(), std::move(arena));
}

}  // namespace
}  // namespace kavri

int main() {
  // First of all, before a key or a state is in memory and before a library is
  // loaded. Linux: no core file and no attaching. Windows: no crash dialog or
  // report for an unhandled exception (a fail-fast exit still reaches Windows
  // Error Reporting) and no planted library. macOS: no core file, nothing
  // more; no debugger attaching and DYLD_* variables ignored come only from the
  // Hardened Runtime that the helper is signed with (README, "Shipping inside a
  // Mac app").
  kavri::harden_process();
  kavri::set_signal_dispositions();
#if defined(__GLIBC__)
  // Buffers of a large state get pages of their own, given back when freed.
  // glibc otherwise raises this threshold after the first such free, and the
  // next state-sized buffers land in the heap where they stay resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  kavri::Env& env = kavri::default_env();
  env.occupy_closed_standard_streams();
  return kavri::write_response(env, kavri::run(env, kavri::platform_services()));
}
