// The request message and its decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri {

struct ReadState {};

struct CompareAndSwap {
  std::uint64_t expected_revision = 0;
  json::Value state;  // any JSON value; the handler demands an object
};

struct DeleteState {
  std::uint64_t expected_revision = 0;
};

struct Approve {
  std::string title;
  std::string message;
};

using Request = std::variant<ReadState, CompareAndSwap, DeleteState, Approve>;

// Decodes the whole request text. Values of the request live in `arena`.
// The error is the reader's message, without the "Invalid helper request: " prefix;
// or, coded Unavailable, ENOMEM's system error text when memory runs out.
Outcome<Request> decode_request(std::string_view text, json::Arena& arena);

}  // namespace kavri
