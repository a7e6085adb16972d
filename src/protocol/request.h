// The request message and its decoder.
//
// The table of actions: each action is one type below, which names the action
// and lists its members (their names in the message, in declaration order, and
// where each lands); `Request` is the variant of them all. Decoding takes the
// names and members from here, and main.cpp hands each type to its handler
// through std::visit with one overload per type, so an action without its
// entry or its handler does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

// One member of a request: its name in the message and the field it fills.
template <class Action, class T>
struct RequestMember {
  std::string_view name;
  T Action::*field;
};

template <class Action, class T>
constexpr RequestMember<Action, T> member(std::string_view name, T Action::*field) {
  return {name, field};
}

struct ReadState {
  static constexpr std::string_view kAction = "read_state";
  static constexpr auto members() { return std::tuple{}; }
};

struct CompareAndSwap {
  std::uint64_t expected_revision = 0;
  json::Value state;  // any JSON value; the handler demands an object

  static constexpr std::string_view kAction = "compare_and_swap";
  static constexpr auto members() {
    return std::tuple{member("expected_revision", &CompareAndSwap::expected_revision),
                      member("state", &CompareAndSwap::state)};
  }
};

struct DeleteState {
  std::uint64_t expected_revision = 0;

  static constexpr std::string_view kAction = "delete_state";
  static constexpr auto members() { return std::tuple{member("expected_revision", &DeleteState::expected_revision)}; }
};

struct Approve {
  std::string title;
  std::string message;

  static constexpr std::string_view kAction = "approve";
  static constexpr auto members() {
    return std::tuple{member("title", &Approve::title), member("message", &Approve::message)};
  }
};

using Request = std::variant<ReadState, CompareAndSwap, DeleteState, Approve>;

// Decodes the whole request text. Values of the request live in `arena`.
// The error is the reader's message, without the "Invalid helper request: " prefix;
// or, coded Unavailable, ENOMEM's system error text when memory runs out.
Outcome<Request> decode_request(std::string_view text, json::Arena& arena);

}  // namespace kavri
