// Request decoding: the action, the held-back members, the variant.
#include "protocol/request.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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

// The actions' names, in the order of the variant.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> action_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Request>::kAction...};
}

constexpr auto kActionNames = action_names(std::make_index_sequence<std::variant_size_v<Request>>{});

constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    for (std::size_t j = i + 1; j < kActionNames.size(); ++j) {
      if (kActionNames[i] == kActionNames[j]) return false;
    }
  }
  return true;
}
static_assert(names_are_distinct(), "two request types name the same action");

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_value(found) + ", expected " + std::string(expected);
}

// The first part of decoding: the pass over the text, which finds the action and
// holds back the other members (by name) or elements (by position).
class Envelope {
 public:
  Envelope(std::string_view text, json::Arena& arena) : reader_(text, arena, false) {}

  bool read();
  // The index of the action's type in Request.
  std::size_t action() const { return *action_; }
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
  std::optional<std::size_t> action_;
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

// The action's value: a string naming one of the actions.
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
      action_ = i;
      return true;
    }
  }
  std::string expected;
  for (std::string_view name : kActionNames) {
    expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
  }
  return reader_.fail("unknown variant `" + std::string(found.as_string()) + "`, expected one of " + expected,
                      reader_.offset());
}

// The second part: the variant's members from the held-back values, each
// decoded by the type of the field it fills.
Status decode_value(const Value& value, Value& field) {
  field = value;
  return {};
}

Status decode_value(const Value& value, std::uint64_t& field) {
  if (value.kind() == Kind::Unsigned) {
    field = value.as_unsigned();
    return {};
  }
  if (value.kind() == Kind::Signed) return fail("invalid value: " + json::describe_value(value) + ", expected u64");
  return fail(invalid_type(value, "u64"));
}

Status decode_value(const Value& value, std::string& field) {
  if (value.kind() != Kind::String) return fail(invalid_type(value, "a string"));
  field = std::string(value.as_string());
  return {};
}

template <class A>
constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(A::members())>;

// Calls `step(index, member)` for each member of A in declaration order, up to
// the first failure, which it returns.
template <class A, class Step>
Status each_member(Step&& step) {
  Status status;
  std::size_t index = 0;
  std::apply([&](auto... member) { (void)((status = step(index++, member), status.ok()) && ...); }, A::members());
  return status;
}

// Object form: members in the order of the text; undeclared names are dropped.
template <class A>
Status members_by_name(const std::vector<Member>& held, A& request) {
  std::array<bool, kMemberCount<A>> seen{};
  for (const Member& found : held) {
    Status s = each_member<A>([&](std::size_t i, auto member) -> Status {
      if (found.key != member.name) return {};
      if (seen[i]) return fail("duplicate field `" + std::string(found.key) + "`");
      seen[i] = true;
      return decode_value(found.value, request.*member.field);
    });
    if (!s.ok()) return s;
  }
  return each_member<A>([&](std::size_t i, auto member) -> Status {
    if (!seen[i]) return fail("missing field `" + std::string(member.name) + "`");
    return {};
  });
}

// "1 element", "2 elements".
std::string elements(std::size_t count) { return std::to_string(count) + (count == 1 ? " element" : " elements"); }

// The variant's name as the message's reader knows it: "compare_and_swap" is
// Request::CompareAndSwap.
std::string variant_name(std::string_view action) {
  std::string name;
  bool upper = true;
  for (char c : action) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// Array form: elements by position in declaration order.
template <class A>
Status members_by_position(const std::vector<Member>& held, A& request) {
  Status s = each_member<A>([&](std::size_t i, auto member) -> Status {
    if (i == held.size()) {
      return fail(invalid_length(
          held.size(), "struct variant Request::" + variant_name(A::kAction) + " with " + elements(kMemberCount<A>)));
    }
    return decode_value(held[i].value, request.*member.field);
  });
  if (!s.ok()) return s;
  if (held.size() > kMemberCount<A>)
    return fail(invalid_length(held.size(), elements(kMemberCount<A>) + " in sequence"));
  return {};
}

template <class A>
Outcome<Request> decode_members(const Envelope& envelope) {
  A request;
  Status members =
      envelope.array_form() ? members_by_position(envelope.held(), request) : members_by_name(envelope.held(), request);
  if (!members.ok()) return std::move(members).failure();
  return Request(std::move(request));
}

// Each action's decoder, in the order of the variant.
template <std::size_t... I>
constexpr auto member_decoders(std::index_sequence<I...>) {
  return std::array<Outcome<Request> (*)(const Envelope&), sizeof...(I)>{
      &decode_members<std::variant_alternative_t<I, Request>>...};
}

constexpr auto kMemberDecoders = member_decoders(std::make_index_sequence<std::variant_size_v<Request>>{});

}  // namespace

namespace {

Outcome<Request> decode(std::string_view text, json::Arena& arena) {
  Envelope envelope(text, arena);
  if (!envelope.read()) return envelope.failure();
  Outcome<Request> request = kMemberDecoders[envelope.action()](envelope);
  if (!request.ok()) return request;
  if (!envelope.finish()) return envelope.failure();
  return request;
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
