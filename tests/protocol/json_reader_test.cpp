#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace kavri::json {
namespace {

std::string read_error(std::string_view bytes) {
  Arena arena;
  Outcome<Value> value = read_bytes(bytes, arena);
  std::string result = value.ok() ? "(accepted)" : value.error();
  // Checking without building accepts and refuses exactly what reading does.
  Outcome<Value> checked = check_bytes(bytes, "a");
  EXPECT_EQ(checked.ok() ? "(accepted)" : checked.error(), result) << "checked: " << bytes;
  return result;
}

// Reads and writes back: the reader's view of the text in the writer's form.
std::string canonical(std::string_view bytes) {
  Arena arena;
  Outcome<Value> value = read_bytes(bytes, arena);
  if (!value.ok()) return "(rejected) " + value.error();
  std::string out;
  if (!write_value(value.value(), out).ok()) return "(unwritable)";
  return out;
}

// A name followed by a number. Appended rather than inserted before the
// number's text: GCC 12 at -O3 sees a false overlap in that insertion.
std::string numbered(std::string_view name, int number) {
  std::string text(name);
  text += std::to_string(number);
  return text;
}

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonReader, SyntaxFaultsAreReportedWithTheirPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF"
       "1",
       "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[1,\n  2,\n x]", "expected value at line 3 column 2"},
      {"[\r\n\rx]", "expected value at line 2 column 2"},  // a carriage return ends no line
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      // Literals.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[falsy]", "expected ident at line 1 column 6"},
      {"truex", "trailing characters at line 1 column 5"},
      // Arrays.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      // Objects.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      // Numbers.
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-00", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1E-]", "invalid number at line 1 column 4"},
      {"1.5x", "trailing characters at line 1 column 4"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"0." + std::string(400, '0') + "1e800", "number out of range at line 1 column 407"},
      // The exponent is refused at the digit that takes it past 2147483647.
      {"1e21474836480", "number out of range at line 1 column 12"},
      {"0.5e+2147483648", "number out of range at line 1 column 15"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {std::string("\"a\x01\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDBFF\\uE000\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uZZZZ\"", "invalid escape at line 1 column 13"},
      // Bytes that are not UTF-8: reported past the closing quote, after
      // every other fault inside the string.
      {"[\"ok\", \"\xFF\"]", "invalid unicode code point at line 1 column 10"},
      {"{\"\xC3\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"\xC3\\n\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF", "EOF while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << "input: " << c.input;
}

TEST(JsonReader, NestingStopsAtTheBracketThatOpensLevel128) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_error(nested(127)), "(accepted)");
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, and closed containers free theirs.
  std::string mixed;
  for (int i = 0; i < 63; ++i) mixed += "{\"a\":[";
  mixed += "[],{}";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  EXPECT_EQ(read_error(mixed), "(accepted)");
  EXPECT_EQ(read_error("[" + mixed + "]"), "recursion limit exceeded at line 1 column 380");
}

TEST(JsonReader, NumbersTakeTheKindOfTheirForm) {
  struct NumberCase {
    const char* input;
    Kind kind;
    const char* written;
  };
  const NumberCase cases[] = {
      {"0", Kind::Unsigned, "0"},
      {"18446744073709551615", Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
      {"100000000000000000000000", Kind::Float, "1e+23"},
      {"-1", Kind::Signed, "-1"},
      {"-9223372036854775808", Kind::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
      {"-0", Kind::Float, "-0.0"},
      {"-0.0", Kind::Float, "-0.0"},
      {"0.0", Kind::Float, "0.0"},
      {"1E2", Kind::Float, "100.0"},
      {"1e+2", Kind::Float, "100.0"},
      {"1.0", Kind::Float, "1.0"},
      {"123.456", Kind::Float, "123.456"},
      {"0.1", Kind::Float, "0.1"},
      {"1e-7", Kind::Float, "1e-7"},
      {"0.000001", Kind::Float, "1e-6"},
      {"5e-324", Kind::Float, "5e-324"},
      {"4.9406564584124654e-324", Kind::Float, "5e-324"},
      {"2.2250738585072014e-308", Kind::Float, "2.2250738585072014e-308"},
      {"1.7976931348623157e308", Kind::Float, "1.7976931348623157e+308"},
      {"-1.7976931348623157e308", Kind::Float, "-1.7976931348623157e+308"},
      // Past 2^53 the digits no longer fit a double exactly: ties go to even.
      {"9007199254740993.0", Kind::Float, "9007199254740992.0"},
      {"0.30000000000000004", Kind::Float, "0.30000000000000004"},
      // Digits around the 19 that always fit in 64 bits, before and after the point.
      {"10000000000000000000", Kind::Unsigned, "10000000000000000000"},
      {"12345678", Kind::Unsigned, "12345678"},
      {"1234567890123456", Kind::Unsigned, "1234567890123456"},
      {"87654321.12345678e-3", Kind::Float, "87654.32112345679"},
      {"9876543:", Kind::Unsigned, "(rejected) trailing characters at line 1 column 8"},
      {"1234567890.123456789", Kind::Float, "1234567890.1234567"},
      {"0.0000000000000000001", Kind::Float, "1e-19"},
      {"0.00000000000000000001", Kind::Float, "1e-20"},
      {"1.00000000000000000001", Kind::Float, "1.0"},
      {"-0.00012345678901234567", Kind::Float, "-0.00012345678901234567"},
      {"0.000123456789012345678901", Kind::Float, "0.00012345678901234567"},
      {"12345678901234567890123e-10", Kind::Float, "1234567890123.4568"},
      // Too small: zero of the number's sign.
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"1e-99999999999", Kind::Float, "0.0"},
      {"-1e-99999999999", Kind::Float, "-0.0"},
      // An exponent past 2147483647 on zero digits is zero.
      {"0e99999999999", Kind::Float, "0.0"},
      {"-0.000e2147483648", Kind::Float, "-0.0"},
      {"1e2147483647", Kind::Float, "(rejected) number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    Arena arena;
    Outcome<Value> value = read_bytes(c.input, arena);
    EXPECT_EQ(canonical(c.input), c.written) << c.input;
    if (value.ok()) {
      EXPECT_EQ(value.value().kind(), c.kind) << c.input;
    }
  }
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  struct StringCase {
    std::string input;
    std::string decoded;
  };
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xC3\xA9\xF0\x9F\x98\x80 raw\"", "\xC3\xA9\xF0\x9F\x98\x80 raw"},
      {"\"long run of plain text before an escape\\n and after it\"",
       "long run of plain text before an escape\n and after it"},
      {"\"\x7F\"", "\x7F"},
      // Escaped quotes after runs of backslashes, where the string goes on or ends.
      {R"("a\\\"b\\")", "a\\\"b\\"},
      {R"("\\\\\"\\")", "\\\\\"\\"},
  };
  for (const auto& c : cases) {
    Arena arena;
    Outcome<Value> value = read_bytes(c.input, arena);
    ASSERT_TRUE(value.ok()) << c.input << ": " << value.error();
    ASSERT_EQ(value.value().kind(), Kind::String);
    EXPECT_EQ(value.value().as_string(), c.decoded) << c.input;
  }
}

// The scan for the end of a string works on blocks of bytes: the byte that
// ends a run has to be found at every offset within and across blocks.
TEST(JsonReader, StringRunsEndAtEveryOffset) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string run(n, 'a');
    const std::string column = std::to_string(n + 2);
    EXPECT_EQ(canonical("\"" + run + "\\n" + run + "\""), "\"" + run + "\\n" + run + "\"") << n;
    EXPECT_EQ(read_error("\"" + run + "\x1f" + run + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(read_error("\"" + run + "\xFF\""),
              "invalid unicode code point at line 1 column " + std::to_string(n + 3));
    EXPECT_EQ(read_error("\"" + run + "\xC3\xA9" + run + "\""), "(accepted)") << n;
    EXPECT_EQ(read_error("\"" + run), "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
    // The same after an escape, where the run is copied as it is scanned.
    EXPECT_EQ(
        read_error("\"\\t" + run + "\x1f\""),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(n + 4));
    EXPECT_EQ(read_error("\"\\t" + run + "\xFF\""),
              "invalid unicode code point at line 1 column " + std::to_string(n + 5));
    EXPECT_EQ(read_error("\"\\t" + run), "EOF while parsing a string at line 1 column " + std::to_string(n + 3));
  }
}

// Escaped strings are decoded into the arena's free space, or into room of
// their own once that runs short: each keeps its own bytes, large or small.
TEST(JsonReader, EscapedStringsKeepTheirBytesNextToEachOther) {
  std::vector<std::string> decoded;
  std::string input = "[";
  for (std::size_t i = 0; i < 300; ++i) {
    const std::string piece = numbered("p", static_cast<int>(i));
    const std::size_t repeats = i % 7 == 0 ? 3000 : i % 5;
    std::string raw, text;
    for (std::size_t r = 0; r <= repeats; ++r) {
      raw += piece + "\\\"\\u00e9\\\\";
      text += piece + "\"\xC3\xA9\\";
    }
    input += (i == 0 ? "\"" : ",\"") + raw + "\"";
    decoded.push_back(text);
  }
  input += "]";
  Arena arena;
  Outcome<Value> value = read_bytes(input, arena);
  ASSERT_TRUE(value.ok()) << value.error();
  ASSERT_EQ(value.value().items().size(), decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(value.value().items()[i].as_string(), decoded[i]) << i;
  EXPECT_TRUE(check_bytes(input, "a").ok());
}

TEST(JsonReader, ObjectsAreSortedByKeyBytesAndTheLastDuplicateWins) {
  struct ObjectCase {
    const char* input;
    const char* written;
  };
  const ObjectCase cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":2,"a":3,"b":4})", R"({"a":3,"b":4})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      // Keys alike in their first eight bytes, or alike but for a trailing NUL.
      {R"({"ba":1,"ab":2})", R"({"ab":2,"ba":1})"},
      {R"({"abcdf":1,"abce":2,"abcd":3,"abcde":4,"abcdefg":5,"abcdeff":6,"abcdef":7})",
       R"({"abcd":3,"abcde":4,"abcdef":7,"abcdeff":6,"abcdefg":5,"abcdf":1,"abce":2})"},
      {R"({"longprefix-b":1,"longprefix-a":2,"longprefix":3})",
       R"({"longprefix":3,"longprefix-a":2,"longprefix-b":1})"},
      {R"({"abcdefghX":1,"abcdefgh":2,"abcdefghX":3})", R"({"abcdefgh":2,"abcdefghX":3})"},
      {R"({"a\u0000":1,"a":2,"a\u0000":3})", R"({"a":2,"a\u0000":3})"},
      {R"({"x":{"d":1,"c":2},"w":[{"b":1,"a":2}]})", R"({"w":[{"a":2,"b":1}],"x":{"c":2,"d":1}})"},
      {" { } ", "{}"},
      {"[ ]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.input), c.written) << c.input;

  // Larger objects, sorted by another path than small ones.
  std::string many = "{";
  for (int i = 99; i >= 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k5\":\"last\"}";
  EXPECT_EQ(canonical(many).substr(0, 20), "{\"k0\":0,\"k1\":1,\"k10\"");
  EXPECT_NE(canonical(many).find("\"k5\":\"last\",\"k50\":50"), std::string::npos);
  EXPECT_EQ(canonical(many).find("\"k5\":5"), std::string::npos);

  Arena arena;
  Outcome<Value> value = read_bytes(R"({"c":3,"a":1,"b":2})", arena);
  ASSERT_TRUE(value.ok());
  ASSERT_NE(value.value().find("b"), nullptr);
  EXPECT_EQ(value.value().find("b")->as_unsigned(), 2u);
  EXPECT_EQ(value.value().find("d"), nullptr);
}

// Objects read one after another whose keys come in the same order share one
// sorted order; keys alike in their first eight bytes or in all but their
// size must not be taken for the same. Each object has to come out as it
// does when read on its own.
TEST(JsonReader, ObjectsWithTheSameKeysShareTheirOrderOnlyWhenTheKeysAreEqual) {
  const std::vector<std::vector<std::string>> sequences = {
      {R"({"b":1,"a":2})", R"({"b":3,"a":4})", R"({"a":5,"b":6})", R"({"b":7,"a":8,"b":9})"},
      {R"({"abcdefgh-z":1,"abcdefgh-y":2,"a":0})", R"({"abcdefgh-y":3,"abcdefgh-z":4,"a":0})"},
      {R"({"b":1,"a":2})", R"({"b\u0000":3,"a":4})", R"({"\u0062":5,"a":6})", R"({"bb":7,"a":8})"},
      {R"({"c":1,"b":2,"a":3})", R"({"c":1,"b":2,"a":3,"c":4})", R"({"c":1,"b":2})", R"({"c":1,"b":2,"a":3})"},
  };
  std::vector<std::string> many;  // more kinds of objects than are remembered at once, twice over
  for (int round = 0; round < 2; ++round) {
    for (int kind = 0; kind < 40; ++kind) {
      std::string object = "{\"z\":";
      object += std::to_string(round);
      object.append(",\"").append(numbered("k", kind)).append("\":1,\"");
      object.append(numbered("j", kind % 7)).append("\":2}");
      many.push_back(object);
    }
  }
  std::vector<std::vector<std::string>> all = sequences;
  all.push_back(many);
  for (const auto& objects : all) {
    std::string input = "[", alone = "[";
    for (const std::string& object : objects) {
      const char* separator = input.size() == 1 ? "" : ",";
      input.append(separator).append(object);
      alone.append(separator).append(canonical(object));
    }
    EXPECT_EQ(canonical(input + "]"), alone + "]") << input;
  }
}

// Large objects in the orders a state has: ascending runs (item-0 … item-9,
// item-10 …), runs that repeat keys of earlier runs, and no order at all.
TEST(JsonReader, LargeObjectsInRunsAreSortedAndTheLastDuplicateWins) {
  std::vector<std::string> runs_of_numbers, repeating_runs, scattered;
  for (int i = 0; i < 1500; ++i) runs_of_numbers.push_back(numbered("item-", i));
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < 400; i += 1 + round) repeating_runs.push_back(numbered("r", 1000 + i));
  }
  for (int i = 0; i < 600; ++i) scattered.push_back(numbered("s", (i * 7919) % 500));
  for (const auto* keys : {&runs_of_numbers, &repeating_runs, &scattered}) {
    std::map<std::string, int> expected;  // byte order, the later value kept
    std::string input = "{";
    for (std::size_t i = 0; i < keys->size(); ++i) {
      input += (i == 0 ? "\"" : ",\"") + (*keys)[i] + "\":" + std::to_string(i);
      expected[(*keys)[i]] = static_cast<int>(i);
    }
    input += "}";
    std::string written = "{";
    for (const auto& [key, value] : expected) {
      written += (written.size() == 1 ? "\"" : ",\"") + key + "\":" + std::to_string(value);
    }
    written += "}";
    EXPECT_EQ(canonical(input), written) << keys->front();
  }
}

// A document larger than the block reserved for it goes on in the arena's own blocks.
TEST(JsonReader, AReservedBlockIsFilledFirstAndOverflowsIntoNewBlocks) {
  std::string strings = "[";
  for (int i = 0; i < 2000; ++i) strings += "\"value " + std::to_string(i) + "\",";
  const std::string input = strings + R"({"b":1,"a":2}])";
  Arena arena;
  std::span<char> block = arena.reserve(input.size());
  Outcome<Value> value = read_bytes(input, arena);
  ASSERT_TRUE(value.ok()) << value.error();
  const char* first = value.value().items()[0].as_string().data();
  EXPECT_TRUE(first >= block.data() && first < block.data() + block.size());
  std::string out;
  ASSERT_TRUE(write_value(value.value(), out).ok());
  EXPECT_TRUE(out == strings + R"({"a":2,"b":1}])");
}

TEST(JsonReader, ValuesOutliveTheInputBytes) {
  Arena arena;
  std::string input = R"({"key":"a string value","list":["x","y\n"]})";
  Outcome<Value> value = read_bytes(input, arena);
  ASSERT_TRUE(value.ok());
  input.assign(input.size(), '#');
  std::string out;
  ASSERT_TRUE(write_value(value.value(), out).ok());
  EXPECT_EQ(out, R"({"key":"a string value","list":["x","y\n"]})");
}

// Read in place, strings without escapes point into the text read and the
// escaped ones are decoded into the arena; the document is the one copies make.
TEST(JsonReader, InPlaceStringsPointIntoTheTextAndEscapedOnesAreDecoded) {
  const std::string input = R"({"list":["x","y\n"],"key":"a string value"})";
  Arena arena;
  Outcome<Value> value = read_bytes(input, arena, Strings::InText);
  ASSERT_TRUE(value.ok()) << value.error();
  const auto in_input = [&input](std::string_view text) {
    return std::less_equal<const char*>()(input.data(), text.data()) &&
           std::less<const char*>()(text.data(), input.data() + input.size());
  };
  const Value& list = *value.value().find("list");
  EXPECT_TRUE(in_input(value.value().members()[0].key));
  EXPECT_TRUE(in_input(value.value().find("key")->as_string()));
  EXPECT_TRUE(in_input(list.items()[0].as_string()));
  EXPECT_FALSE(in_input(list.items()[1].as_string()));
  std::string out;
  ASSERT_TRUE(write_value(value.value(), out).ok());
  EXPECT_EQ(out, canonical(input));
  EXPECT_EQ(read_bytes(R"(["a", "b\x"])", arena, Strings::InText).error(), "invalid escape at line 1 column 10");
}

// A document that reads its own text keeps it, short or long, wherever the
// document goes: a short text kept inside its string object moves with it.
TEST(JsonReader, ADocumentKeepsTheTextItsStringsPointInto) {
  const std::string texts[] = {R"(["a"])", R"({"k":"v"})", R"({"key":"a string value","list":["x","y\n"]})"};
  for (const std::string& text : texts) {
    Document document;
    document.text.bytes() = "#" + text + "#";
    Outcome<Value> value = read_own_text(document, 1, text.size());
    ASSERT_TRUE(value.ok()) << value.error();
    document.root = value.value();
    Document moved = std::move(document);
    Document last;
    last = std::move(moved);
    std::string out;
    ASSERT_TRUE(write_value(last.root, out).ok());
    EXPECT_EQ(out, canonical(text)) << text;
  }
}

// Checking picks out one top-level number and builds nothing else.
TEST(JsonCheck, PicksTheLastTopLevelNumberUnderTheKey) {
  struct PickCase {
    std::string input;
    std::string picked;  // in the writer's form
  };
  const PickCase cases[] = {
      {R"({"revision":5})", "5"},
      {R"({"a":"x","revision":-3,"z":[1]})", "-3"},
      {R"({"revision":2.5e0})", "2.5"},
      {R"({"revision":1,"b":{"revision":8},"revision":7})", "7"},
      {R"({"revision":7,"revision":"7"})", "null"},
      {R"({"b":{"revision":8}})", "null"},
      {R"([{"revision":8}])", "null"},
      {R"({"revision":{"revision":8}})", "null"},
      {R"({"revisio":1,"revisions":2})", "null"},
      {R"({"revision":4})", "4"},
      {R"("revision")", "null"},
      // Keys are compared decoded, however long the escaped keys around them.
      {R"({"rev\u0069sion":6})", "6"},
      {"{\"" + std::string(3000, 'k') + "\\n\":1,\"rev\\u0069sion\":9,\"" + std::string(5000, 'k') + "\\t\":2}", "9"},
  };
  for (const auto& c : cases) {
    Outcome<Value> picked = check_bytes(c.input, "revision");
    ASSERT_TRUE(picked.ok()) << c.input << ": " << picked.error();
    std::string out;
    ASSERT_TRUE(write_value(picked.value(), out).ok());
    EXPECT_EQ(out, c.picked) << c.input;
  }
}

}  // namespace
}  // namespace kavri::json
