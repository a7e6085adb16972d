// What the caller sees for requests that cannot be read or decoded: the exact
// response line of the built helper, and exit status 0.
#include <gtest/gtest.h>

#include <string>

#include "helper_process.h"

namespace kavri {
namespace {

struct MessageCase {
  std::string input;
  std::string error;  // the "error" member as written in the line
};

void expect_error_lines(const MessageCase* begin, const MessageCase* end) {
  for (const MessageCase* c = begin; c != end; ++c) {
    testing::ProcessResult result = testing::run_helper(c->input);
    EXPECT_EQ(result.out, "{\"ok\":false,\"error\":\"" + c->error + "\"}\n") << "input: " << c->input;
    EXPECT_EQ(result.exit_status, 0) << "input: " << c->input;
    EXPECT_EQ(result.err, "") << "input: " << c->input;
  }
}

const std::string kUnknown = "expected one of `read_state`, `compare_and_swap`, `delete_state`, `approve`";

TEST(RequestMessages, ShapeOfTheRequestIsPositioned) {
  const MessageCase cases[] = {
      {"", "Invalid helper request: EOF while parsing a value at line 1 column 0"},
      {"\n", "Invalid helper request: EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "Invalid helper request: expected value at line 1 column 1"},
      {"x", "Invalid helper request: expected value at line 1 column 1"},
      {"{}", "Invalid helper request: missing field `action` at line 1 column 2"},
      {"[]", "Invalid helper request: missing field `action` at line 1 column 2"},
      {"[ ]", "Invalid helper request: missing field `action` at line 1 column 3"},
      {R"({"x":1} )", "Invalid helper request: missing field `action` at line 1 column 7"},
      {"null",
       "Invalid helper request: invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {R"("read_state")",
       R"(Invalid helper request: invalid type: string \"read_state\", expected internally tagged enum Request at line 1 column 12)"},
      {"-0 ",
       "Invalid helper request: invalid type: floating point `-0.0`, expected internally tagged enum Request at line 1 "
       "column 2"},
      {"  18446744073709551615",
       "Invalid helper request: invalid type: integer `18446744073709551615`, expected internally tagged enum Request "
       "at line 1 column 22"},
      {"tru", "Invalid helper request: EOF while parsing a value at line 1 column 3"},
      {R"({"action":"read_state"} x)", "Invalid helper request: trailing characters at line 1 column 25"},
      {R"({"action":"read_state"}})", "Invalid helper request: trailing characters at line 1 column 24"},
      {R"(["read_state"],)", "Invalid helper request: trailing characters at line 1 column 15"},
      {R"({"action":"read_state",})", "Invalid helper request: trailing comma at line 1 column 24"},
      {R"({"action":"read_state")", "Invalid helper request: EOF while parsing an object at line 1 column 22"},
      {R"({"action")", "Invalid helper request: EOF while parsing an object at line 1 column 9"},
      {R"({"action":)", "Invalid helper request: EOF while parsing a value at line 1 column 10"},
      {R"({"action" "read_state"})", "Invalid helper request: expected `:` at line 1 column 11"},
      {R"({action:1})", "Invalid helper request: key must be a string at line 1 column 2"},
      {R"({"action":"read_state" "x":1})", "Invalid helper request: expected `,` or `}` at line 1 column 24"},
      {R"(["read_state" 1])", "Invalid helper request: expected `,` or `]` at line 1 column 15"},
      {R"(["read_state",])", "Invalid helper request: trailing comma at line 1 column 15"},
      {R"(["read_state")", "Invalid helper request: EOF while parsing a list at line 1 column 13"},
      {"[", "Invalid helper request: EOF while parsing a list at line 1 column 1"},
  };
  expect_error_lines(std::begin(cases), std::end(cases));
}

TEST(RequestMessages, ActionFaultsArePositioned) {
  const MessageCase cases[] = {
      {R"({"action":"nope"})", "Invalid helper request: unknown variant `nope`, " + kUnknown + " at line 1 column 16"},
      {"{\n  \"action\": \"nope\"\n}",
       "Invalid helper request: unknown variant `nope`, " + kUnknown + " at line 2 column 18"},
      {"{\"action\":\"\xC3\xA9\"}",
       "Invalid helper request: unknown variant `\xC3\xA9`, " + kUnknown + " at line 1 column 14"},
      {R"({"action":"Read_State"})",
       "Invalid helper request: unknown variant `Read_State`, " + kUnknown + " at line 1 column 22"},
      {R"(["nope",1])", "Invalid helper request: unknown variant `nope`, " + kUnknown + " at line 1 column 7"},
      {R"({"action":7})",
       "Invalid helper request: invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {R"({"action":true})",
       "Invalid helper request: invalid type: boolean `true`, expected variant identifier at line 1 column 14"},
      {R"({"action":null})",
       "Invalid helper request: invalid type: null, expected variant identifier at line 1 column 14"},
      {R"({"action":-2.5e0})",
       "Invalid helper request: invalid type: floating point `-2.5`, expected variant identifier at line 1 column 16"},
      {R"({"action":["x"]})",
       "Invalid helper request: invalid type: sequence, expected variant identifier at line 1 column 10"},
      {R"({"action":  {"x":1}})",
       "Invalid helper request: invalid type: map, expected variant identifier at line 1 column 12"},
      {R"([1])", "Invalid helper request: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"([{}])", "Invalid helper request: invalid type: map, expected variant identifier at line 1 column 1"},
      {R"([,])", "Invalid helper request: expected value at line 1 column 2"},
      {R"({"action":tru})", "Invalid helper request: expected ident at line 1 column 14"},
      {R"({"action":1e999})", "Invalid helper request: number out of range at line 1 column 15"},
      {R"({"action":"read_state","action":"read_state"})",
       "Invalid helper request: duplicate field `action` at line 1 column 31"},
      // Reported once the name is read, past the whitespace after it, before the value is looked at.
      {"{\"action\":\"read_state\",\"action\" \n :[",
       "Invalid helper request: duplicate field `action` at line 2 column 1"},
      {R"({"action":"read_state","\u0061ction":1})",
       "Invalid helper request: duplicate field `action` at line 1 column 36"},
  };
  expect_error_lines(std::begin(cases), std::end(cases));
}

TEST(RequestMessages, FaultsInOtherMembersArePositioned) {
  const MessageCase cases[] = {
      {R"({"action":"read_state","x":01})", "Invalid helper request: invalid number at line 1 column 29"},
      {R"({"action":"read_state","x":1e999})", "Invalid helper request: number out of range at line 1 column 32"},
      {R"({"action":"read_state","x":tru})", "Invalid helper request: expected ident at line 1 column 31"},
      {R"({"action":"read_state","x":"\q"})", "Invalid helper request: invalid escape at line 1 column 30"},
      {"{\"action\":\"read_state\",\"x\":\"a\tb\"}",
       "Invalid helper request: control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 column "
       "30"},
      {R"({"action":"read_state","x":"\uDC00"})",
       "Invalid helper request: lone leading surrogate in hex escape at line 1 column 34"},
      {R"({"action":"read_state","x":"\uD800 "})",
       "Invalid helper request: unexpected end of hex escape at line 1 column 35"},
      // Faults are met in the order of the text.
      {R"({"a":01,"action":"nope"})", "Invalid helper request: invalid number at line 1 column 7"},
      {R"({"action":"nope","a":01})",
       "Invalid helper request: unknown variant `nope`, " + kUnknown + " at line 1 column 16"},
      {R"({"action":"delete_state","expected_revision":1,"x":[1,]})",
       "Invalid helper request: trailing comma at line 1 column 55"},
  };
  expect_error_lines(std::begin(cases), std::end(cases));
}

TEST(RequestMessages, MemberFaultsCarryNoPosition) {
  const MessageCase cases[] = {
      {R"({"action":"delete_state"})", "Invalid helper request: missing field `expected_revision`"},
      {R"({"action":"delete_state","expected_revision":-1})",
       "Invalid helper request: invalid value: integer `-1`, expected u64"},
      {R"({"action":"delete_state","expected_revision":1.0})",
       "Invalid helper request: invalid type: floating point `1.0`, expected u64"},
      {R"({"action":"delete_state","expected_revision":1e3})",
       "Invalid helper request: invalid type: floating point `1000.0`, expected u64"},
      {R"({"action":"delete_state","expected_revision":-0})",
       "Invalid helper request: invalid type: floating point `-0.0`, expected u64"},
      {R"({"action":"delete_state","expected_revision":18446744073709551616})",
       "Invalid helper request: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"action":"delete_state","expected_revision":"3"})",
       R"(Invalid helper request: invalid type: string \"3\", expected u64)"},
      {R"({"action":"delete_state","expected_revision":null})",
       "Invalid helper request: invalid type: null, expected u64"},
      {R"({"action":"delete_state","expected_revision":[5]})",
       "Invalid helper request: invalid type: sequence, expected u64"},
      {R"({"action":"approve","title":"T"})", "Invalid helper request: missing field `message`"},
      {R"({"action":"approve"})", "Invalid helper request: missing field `title`"},
      {R"({"action":"approve","message":5,"title":"T"})",
       "Invalid helper request: invalid type: integer `5`, expected a string"},
      {R"({"action":"approve","title":{},"message":"M"})",
       "Invalid helper request: invalid type: map, expected a string"},
      {R"({"action":"approve","title":false,"message":"M"})",
       "Invalid helper request: invalid type: boolean `false`, expected a string"},
      {R"({"action":"approve","title":"a","message":"m","title":"b"})",
       "Invalid helper request: duplicate field `title`"},
      {R"({"action":"compare_and_swap","expected_revision":2,"expected_revision":2,"state":{}})",
       "Invalid helper request: duplicate field `expected_revision`"},
      {R"({"action":"compare_and_swap","state":{},"state":{},"expected_revision":1})",
       "Invalid helper request: duplicate field `state`"},
      {R"({"action":"compare_and_swap","state":{}})", "Invalid helper request: missing field `expected_revision`"},
      {R"({"action":"compare_and_swap","expected_revision":1})", "Invalid helper request: missing field `state`"},
      // In the order of the held-back members.
      {R"({"expected_revision":"x","action":"delete_state","expected_revision":1})",
       R"(Invalid helper request: invalid type: string \"x\", expected u64)"},
      {R"({"message":1,"title":2,"action":"approve"})",
       "Invalid helper request: invalid type: integer `1`, expected a string"},
      // A member fault comes before trailing characters.
      {R"({"action":"delete_state"} x)", "Invalid helper request: missing field `expected_revision`"},
      // By position.
      {R"(["delete_state"])",
       "Invalid helper request: invalid length 0, expected struct variant Request::DeleteState with 1 element"},
      {R"(["delete_state",5,6])", "Invalid helper request: invalid length 2, expected 1 element in sequence"},
      {R"(["read_state",1])", "Invalid helper request: invalid length 1, expected 0 elements in sequence"},
      {R"(["compare_and_swap",1])",
       "Invalid helper request: invalid length 1, expected struct variant Request::CompareAndSwap with 2 elements"},
      {R"(["compare_and_swap",1,{},2])", "Invalid helper request: invalid length 3, expected 2 elements in sequence"},
      {R"(["compare_and_swap","x"])", R"(Invalid helper request: invalid type: string \"x\", expected u64)"},
      {R"(["approve","T"])",
       "Invalid helper request: invalid length 1, expected struct variant Request::Approve with 2 elements"},
      {R"(["approve","T",1])", "Invalid helper request: invalid type: integer `1`, expected a string"},
      {R"(["approve","T","M",null])", "Invalid helper request: invalid length 3, expected 2 elements in sequence"},
  };
  expect_error_lines(std::begin(cases), std::end(cases));
}

TEST(RequestMessages, FoundStringsAreDebugQuoted) {
  const MessageCase cases[] = {
      {R"({"action":"delete_state","expected_revision":"a\"b\\c'd"})",
       R"(Invalid helper request: invalid type: string \"a\\\"b\\\\c'd\", expected u64)"},
      {R"({"action":"delete_state","expected_revision":"\t\r\n\u0000"})",
       R"(Invalid helper request: invalid type: string \"\\t\\r\\n\\0\", expected u64)"},
      {R"({"action":"delete_state","expected_revision":"\u0001\u001b\u007f\u0085"})",
       R"(Invalid helper request: invalid type: string \"\\u{1}\\u{1b}\\u{7f}\\u{85}\", expected u64)"},
      {"{\"action\":\"delete_state\",\"expected_revision\":\"\xC3\xA9\xE2\x82\xAC\\ud83d\\ude00\"}",
       "Invalid helper request: invalid type: string \\\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\\", expected u64"},
  };
  expect_error_lines(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace kavri
