// Request decoding: the action, the held-back members, the variant.
#include "protocol/request.h"

#include <array>
#include <new>
#include <optional>
#include <vector>

#include "platform/system_error.h"
#include "protocol/json_reader.h"
#include "protocol/value_description.h"

namespace kavri {
namespace {

using json::Kind;
using json::Member;
using json::Reader;
using json::Value;

enum class Action { ReadState, CompareAndSwap, DeleteState, Approve };

constexpr std::array<std::string_view, 4> kActionNames = {"read_state", "compare_and_swap", "delete_state", "approve"};

// The members of each variant in declaration order, and the texts that an
// array of the wrong length is measured against.
struct Shape {
  std::array<std::string_view, 2> members;
  std::size_t count;
  std::string_view variant_text;
  std::string_view sequence_text;
};

constexpr std::array<Shape, 4> kShapes = {{
    {{}, 0, "", "0 elements in sequence"},
    {{"expected_revision", "state"}, 2, "struct variant Request::CompareAndSwap with 2 elements",
     "2 elements in sequence"},
    {{"expected_revision"}, 1, "struct variant Request::DeleteState with 1 element", "1 element in sequence"},
    {{"title", "message"}, 2, "struct variant Request::Approve with 2 elements", "2 elements in sequence"},
}};

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_value(found) + ", expected " + std::string(expected);
}

// The first part of decoding: the pass over the text, which finds the action and
// holds back the other members (by name) or elements (by position).
class Envelope {
 public:
  Envelope(std::string_view text, json::Arena& arena) : reader_(text, arena, false) {}

  bool read();
  Action action() const { return *action_; }
  bool array_form() const { return array_form_; }
  const std::vector<Member>& held() const { return held_; }
  // Only whitespace may follow the request.
  bool finish() { return reader_.finish(); }
  Failure failure() const { return reader_.failure(); }

 private:
  bool read_object();
  bool read_array();
  bool read_action();
  bool missing_action() { return reader_.fail("missing field `action`", reader_.offset()); }

  Reader reader_;
  std::optional<Action> action_;
  bool array_form_ = false;
  std::vector<Member> held_;
};

bool Envelope::read() {
  switch (reader_.skip_whitespace()) {
    case '{':
      return read_object();
    case '[':
      array_form_ = true;
      return read_array();
    default: {
      Value found;
      if (!reader_.read_value(found, 0)) return false;
      return reader_.fail(invalid_type(found, "internally tagged enum Request"), reader_.offset());
    }
  }
}

bool Envelope::read_object() {
  reader_.advance();
  for (bool first = true;; first = false) {
    Reader::Next next = reader_.next_member(first);
    if (next == Reader::Next::Failed) return false;
    if (next == Reader::Next::End) return action_.has_value() || missing_action();
    Member member;
    if (!reader_.read_string(member.key)) return false;
    if (member.key == "action") {
      if (action_.has_value()) {
        reader_.skip_whitespace();
        return reader_.fail("duplicate field `action`", reader_.offset());
      }
      if (!reader_.member_colon() || !read_action()) return false;
      continue;
    }
    if (!reader_.member_colon() || !reader_.read_value(member.value, 1)) return false;
    held_.push_back(member);
  }
}

bool Envelope::read_array() {
  reader_.advance();
  for (bool first = true;; first = false) {
    Reader::Next next = reader_.next_element(first);
    if (next == Reader::Next::Failed) return false;
    if (next == Reader::Next::End) return action_.has_value() || missing_action();
    if (first) {
      if (!read_action()) return false;
      continue;
    }
    Member element;
    if (!reader_.read_value(element.value, 1)) return false;
    held_.push_back(element);
  }
}

// The action's value: a string naming one of the four actions.
bool Envelope::read_action() {
  const int c = reader_.skip_whitespace();
  if (c == '[' || c == '{') {
    const Value container = c == '[' ? Value::array(nullptr, 0) : Value::object(nullptr, 0);
    return reader_.fail(invalid_type(container, "variant identifier"), reader_.offset());
  }
  Value found;
  if (!reader_.read_value(found, 1)) return false;
  if (found.kind() != Kind::String) {
    return reader_.fail(invalid_type(found, "variant identifier"), reader_.offset());
  }
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (found.as_string() == kActionNames[i]) {
      action_ = static_cast<Action>(i);
      return true;
    }
  }
  return reader_.fail("unknown variant `" + std::string(found.as_string()) +
                          "`, expected one of `read_state`, `compare_and_swap`, `delete_state`, `approve`",
                      reader_.offset());
}

// The second part: the variant's members from the held-back values.
struct Fields {
  std::uint64_t expected_revision = 0;
  Value state;
  std::string title;
  std::string message;
};

Status decode_field(std::string_view name, const Value& value, Fields& fields) {
  if (name == "state") {
    fields.state = value;
    return {};
  }
  if (name == "expected_revision") {
    if (value.kind() == Kind::Unsigned) {
      fields.expected_revision = value.as_unsigned();
      return {};
    }
    if (value.kind() == Kind::Signed) return fail("invalid value: " + json::describe_value(value) + ", expected u64");
    return fail(invalid_type(value, "u64"));
  }
  if (value.kind() != Kind::String) return fail(invalid_type(value, "a string"));
  (name == "title" ? fields.title : fields.message) = std::string(value.as_string());
  return {};
}

// Object form: members in the order of the text; undeclared names are dropped.
Status fields_by_name(const std::vector<Member>& held, const Shape& shape, Fields& fields) {
  std::array<bool, 2> seen = {false, false};
  for (const Member& member : held) {
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (member.key != shape.members[i]) continue;
      if (seen[i]) return fail("duplicate field `" + std::string(member.key) + "`");
      seen[i] = true;
      if (Status s = decode_field(member.key, member.value, fields); !s.ok()) return s;
    }
  }
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (!seen[i]) return fail("missing field `" + std::string(shape.members[i]) + "`");
  }
  return {};
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// Array form: elements by position in declaration order.
Status fields_by_position(const std::vector<Member>& held, const Shape& shape, Fields& fields) {
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (i == held.size()) return fail(invalid_length(held.size(), shape.variant_text));
    if (Status s = decode_field(shape.members[i], held[i].value, fields); !s.ok()) return s;
  }
  if (held.size() > shape.count) return fail(invalid_length(held.size(), shape.sequence_text));
  return {};
}

Request make_request(Action action, Fields fields) {
  switch (action) {
    case Action::ReadState:
      return ReadState{};
    case Action::CompareAndSwap:
      return CompareAndSwap{fields.expected_revision, fields.state};
    case Action::DeleteState:
      return DeleteState{fields.expected_revision};
    case Action::Approve:
      break;
  }
  return Approve{std::move(fields.title), std::move(fields.message)};
}

}  // namespace

namespace {

Outcome<Request> decode(std::string_view text, json::Arena& arena) {
  Envelope envelope(text, arena);
  if (!envelope.read()) return envelope.failure();
  const Shape& shape = kShapes[static_cast<std::size_t>(envelope.action())];
  Fields fields;
  Status members = envelope.array_form() ? fields_by_position(envelope.held(), shape, fields)
                                         : fields_by_name(envelope.held(), shape, fields);
  if (!members.ok()) return std::move(members).failure();
  if (!envelope.finish()) return envelope.failure();
  return make_request(envelope.action(), std::move(fields));
}

}  // namespace

Outcome<Request> decode_request(std::string_view text, json::Arena& arena) {
  try {
    return decode(text, arena);
  } catch (const std::bad_alloc&) {
    return memory_failure("");
  }
}

}  // namespace kavri
