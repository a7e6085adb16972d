// Successful decoding, checked in process: the variant and its members.
#include "protocol/request.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri {
namespace {

template <class Variant>
Variant decode_as(std::string_view text, json::Arena& arena) {
  Outcome<Request> request = decode_request(text, arena);
  EXPECT_TRUE(request.ok()) << text << ": " << (request.ok() ? "" : request.error());
  if (!request.ok() || !std::holds_alternative<Variant>(request.value())) {
    ADD_FAILURE() << text << " decoded to variant " << (request.ok() ? request.value().index() : 99);
    return Variant{};
  }
  return std::get<Variant>(request.value());
}

std::string text_of(const json::Value& value) {
  std::string out;
  EXPECT_TRUE(json::write_value(value, out).ok());
  return out;
}

TEST(DecodeRequest, ReadStateIgnoresEveryOtherMember) {
  const char* texts[] = {
      R"({"action":"read_state"})",
      " \t\r\n{\"action\":\"read_state\"}\n",
      R"({"action":"read_state","limit":-1,"state":null})",
      R"({"expected_revision":"not a number","title":7,"action":"read_state","x":[{"y":1e5}]})",
      R"({"\u0061ction":"read_\u0073tate"})",
      R"(["read_state"])",
  };
  for (const char* text : texts) {
    json::Arena arena;
    decode_as<ReadState>(text, arena);
  }
}

TEST(DecodeRequest, CompareAndSwapTakesRevisionAndAnyState) {
  struct Case {
    const char* text;
    std::uint64_t revision;
    const char* state;
  };
  const Case cases[] = {
      {R"({"action":"compare_and_swap","expected_revision":0,"state":{"b":[1,2],"a":"x"}})", 0,
       R"({"a":"x","b":[1,2]})"},
      {R"({"state":{},"expected_revision":7,"action":"compare_and_swap"})", 7, "{}"},
      {R"({"action":"compare_and_swap","expected_revision":18446744073709551615,"state":null})", 18446744073709551615u,
       "null"},
      {R"({"action":"compare_and_swap","expected_revision":2,"state":[true,-1.5]})", 2, "[true,-1.5]"},
      {R"(["compare_and_swap",3,{"k":"v"}])", 3, R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    json::Arena arena;
    CompareAndSwap request = decode_as<CompareAndSwap>(c.text, arena);
    EXPECT_EQ(request.expected_revision, c.revision) << c.text;
    EXPECT_EQ(text_of(request.state), c.state) << c.text;
  }
}

TEST(DecodeRequest, DeleteStateAndApproveTakeTheirMembers) {
  json::Arena arena;
  EXPECT_EQ(decode_as<DeleteState>(R"({"action":"delete_state","expected_revision":5})", arena).expected_revision, 5u);
  EXPECT_EQ(decode_as<DeleteState>(R"(["delete_state",5])", arena).expected_revision, 5u);

  Approve approve = decode_as<Approve>(R"({"message":"line\nnext \"q\"","title":"T\u00e9","action":"approve"})", arena);
  EXPECT_EQ(approve.title, "T\xC3\xA9");
  EXPECT_EQ(approve.message, "line\nnext \"q\"");
  Approve by_position = decode_as<Approve>(R"(["approve","T","M"])", arena);
  EXPECT_EQ(by_position.title, "T");
  EXPECT_EQ(by_position.message, "M");
}

TEST(DecodeRequest, StateMayNestTo126Levels) {
  auto request = [](int levels) {
    return R"({"action":"compare_and_swap","expected_revision":1,"state":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  json::Arena arena;
  decode_as<CompareAndSwap>(request(126), arena);
  Outcome<Request> deeper = decode_request(request(127), arena);
  ASSERT_FALSE(deeper.ok());
  // The bracket that opens the 128th level, counting the request object.
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 1 column 186");
}

TEST(DecodeRequest, TheStateOutlivesTheRequestText) {
  json::Arena arena;
  std::string text = R"({"action":"compare_and_swap","expected_revision":1,"state":{"note":"kept"}})";
  Outcome<Request> request = decode_request(text, arena);
  ASSERT_TRUE(request.ok());
  text.assign(text.size(), ' ');
  EXPECT_EQ(text_of(std::get<CompareAndSwap>(request.value()).state), R"({"note":"kept"})");
}

}  // namespace
}  // namespace kavri
