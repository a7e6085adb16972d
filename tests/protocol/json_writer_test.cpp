#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json_reference.h"
#include "protocol/json.h"

namespace kavri::json {
namespace {

using kavri::testing::decoded_slowly;
using kavri::testing::escaped_slowly;

std::string float_text(double value) {
  std::string out;
  write_float(value, out);
  return out;
}

TEST(JsonWriter, FloatsUsePositionalFormFromExponentMinus5To15) {
  struct FloatCase {
    double value;
    const char* text;
  };
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {12.5, "12.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.00015, "0.00015"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-6, "-2.5e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatTextReadsBackAsTheSameDouble) {
  // A spread of magnitudes and digit counts, each in both signs.
  const double values[] = {0.1,    1.0 / 3.0, 2.0 / 3.0 * 1e-5,   123456.789e10, 6.02214076e23,
                           1e-300, 4.35e-320, 9007199254740993.0, 1e21,          1e22,
                           1e23,   0.3};
  for (double v : values) {
    for (double signed_value : {v, -v}) {
      Arena arena;
      std::string text = float_text(signed_value);
      Outcome<Value> back = read_bytes(text, arena);
      ASSERT_TRUE(back.ok()) << text;
      ASSERT_EQ(back.value().kind(), Kind::Float) << text;
      EXPECT_EQ(back.value().as_float(), signed_value) << text;
    }
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
  std::string out;
  std::string text = std::string("q\"b\\ \b\t\n\f\r\x01\x1f", 12) + std::string(1, '\0') + "/\x7f\xC3\xA9'";
  ASSERT_TRUE(write_value(Value::string(text), out).ok());
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\\u0000/\x7f\xC3\xA9'\"");
}

TEST(JsonWriter, LongStringsEscapeEveryByteWhereverItFalls) {
  // Special bytes before, on and after the edges of the blocks the writer
  // scans at once, alone and in clusters, in strings of many lengths.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n\"\\\x01", "\xC3\xA9\x7f"};
  for (std::size_t length : {7u, 8u, 15u, 16u, 17u, 31u, 33u, 100u, 5000u, 9000u}) {
    for (const std::string& special : specials) {
      for (std::size_t at :
           {std::size_t{0}, length / 2, length - 1, std::size_t{7}, std::size_t{15}, std::size_t{16}}) {
        std::string text(length, 'a');
        text.replace(std::min(at, length - 1), 1, special);
        std::string out;
        ASSERT_TRUE(write_value(Value::string(text), out).ok());
        EXPECT_EQ(out, escaped_slowly(text)) << length << " " << at;
      }
    }
  }
  std::string all_specials(4000, '\x01');
  std::string out;
  ASSERT_TRUE(write_value(Value::string(all_specials), out).ok());
  EXPECT_EQ(out, escaped_slowly(all_specials));
}

// Strings of every length over the first blocks the writer and the reader
// scan at once, with a special byte at every place, alone or with a newline
// at the mirrored place: the writer escapes exactly the special bytes, and the
// reader gives the string back (or refuses the byte that is not UTF-8).
TEST(JsonRoundTrip, StringsOfEveryShortLengthComeBackWithEveryByte) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xFF"};
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string plain;  // distinct letters, so that a lost or repeated byte shows
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
    std::vector<std::string> texts = {plain};
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::string& special : specials) {
        for (const bool newline : {false, true}) {
          std::string text = plain;
          if (newline) text[length - 1 - at] = '\n';
          texts.push_back(text.replace(at, 1, special));
        }
      }
    }
    for (const std::string& text : texts) {
      std::string out;
      ASSERT_TRUE(write_value(Value::string(text), out).ok());
      ASSERT_EQ(out, escaped_slowly(text));
      Arena arena;
      Outcome<Value> back = read_bytes(out, arena);
      if (text.find('\xFF') != std::string::npos) {
        ASSERT_FALSE(back.ok()) << out;
        EXPECT_EQ(back.error(), "invalid unicode code point at line 1 column " + std::to_string(out.size())) << out;
      } else {
        ASSERT_TRUE(back.ok()) << out << ": " << back.error();
        EXPECT_EQ(back.value().as_string(), text) << out;
      }
    }
  }
}

// Random strings, dense in the bytes and escapes that end a plain run, match
// the byte-by-byte reference: raw bytes through the writer and back, and
// string texts (well-formed or not) through the reader. Whatever blocks the
// build scans with, the result is the portable one.
TEST(JsonRoundTrip, RandomStringsMatchTheByteByByteReference) {
  std::mt19937 random(20261216);
  const auto below = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const std::string raw_pieces[] = {
      "\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xC3"};
  const std::string escapes[] = {
      "\\n",     "\\\"",    "\\\\",           "\\/",     "\\u00e9", "\\u0000", "\\uD83D\\uDE00",
      "\\uD800", "\\uDC00", "\\uD800\\u0041", "\\u12G4", "\\x",     "\\u00"};
  const auto plain_run = [&] {
    return std::string(below(3) == 0 ? below(40) : below(4), static_cast<char>('a' + below(26)));
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (std::size_t pieces = below(12); pieces > 0; --pieces)
      text += plain_run() + raw_pieces[below(std::size(raw_pieces))];
    text += plain_run();
    std::string out;
    ASSERT_TRUE(write_value(Value::string(text), out).ok());
    ASSERT_EQ(out, escaped_slowly(text));
    EXPECT_EQ(written_size(Value::string(text)), out.size());
    Arena arena;
    Outcome<Value> back = read_bytes(out, arena);
    ASSERT_EQ(back.ok(), is_valid_utf8(text)) << out;
    if (back.ok()) {
      EXPECT_EQ(back.value().as_string(), text);
    }

    std::string json = "\"";
    for (std::size_t pieces = below(12); pieces > 0; --pieces) {
      json +=
          plain_run() + (below(4) == 0 ? raw_pieces[below(std::size(raw_pieces))] : escapes[below(std::size(escapes))]);
    }
    json += plain_run() + (below(8) == 0 ? "" : "\"");
    const std::optional<std::string> expected = decoded_slowly(json);
    Arena read_arena;
    Outcome<Value> read = read_bytes(json, read_arena);
    ASSERT_EQ(read.ok(), expected.has_value()) << json << ": " << (read.ok() ? "accepted" : read.error());
    if (read.ok()) {
      EXPECT_EQ(read.value().as_string(), *expected) << json;
    }
    EXPECT_EQ(check_bytes(json, "a").ok(), expected.has_value()) << json;
  }
}

// A buffer sized with written_size and the headroom is written in place:
// the count has to be exact and the buffer must not move.
TEST(JsonWriter, WrittenSizeAndHeadroomLetTheTextBeWrittenInPlace) {
  Arena arena;
  const std::string long_plain(9000, 'p');
  const std::string long_escaped(9000, '\x01');
  std::string mixed = long_plain;
  mixed.replace(4095, 3, "\"\\\n");
  const Value floats[] = {Value::floating(1e300), Value::floating(-0.0), Value::floating(1.5e-7)};
  const Value cases[] = {
      Value(),
      Value::boolean(false),
      Value::unsigned_integer(18446744073709551615u),
      Value::signed_integer(-9223372036854775807 - 1),
      Value::string(std::string_view("")),
      Value::string(std::string_view("caf\xC3\xA9 \x7f")),
      Value::string(long_escaped),
      Value::verbatim(R"({"v":[1,2]})"),
      Value::array(floats, 3),
      make_object(arena, {}),
      make_object(arena, {{"k\t\"", Value::string(mixed)}, {"z", Value::string(long_escaped)}}),
      make_object(arena,
                  {{"a", Value::array(floats, 0)}, {"b", Value::string(long_plain)}, {"c", Value::floating(0.1)}}),
  };
  for (const Value& value : cases) {
    std::string expected;
    ASSERT_TRUE(write_value(value, expected).ok());
    EXPECT_EQ(written_size(value), expected.size()) << expected.substr(0, 40);
    std::string out;
    out.reserve(written_size(value) + kWriteHeadroom);
    const char* const before = out.data();
    ASSERT_TRUE(write_value(value, out).ok());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.data(), before) << "reallocated: " << expected.substr(0, 40);
  }
  const Value not_finite[] = {Value::floating(std::numeric_limits<double>::infinity())};
  EXPECT_EQ(written_size(Value::array(not_finite, 1)), 0u);
}

TEST(JsonWriter, AppendsToTheTextAlreadyThere) {
  Arena arena;
  const Value root = make_object(arena, {{"k", Value::string(std::string_view("v\n"))}, {"n", Value::floating(0.5)}});
  std::string out = "prefix ";
  ASSERT_TRUE(write_value(root, out).ok());
  EXPECT_EQ(out, R"(prefix {"k":"v\n","n":0.5})");
}

TEST(JsonWriter, ScalarsAndContainersAreCompact) {
  Arena arena;
  const Value items[] = {Value(),
                         Value::boolean(true),
                         Value::boolean(false),
                         Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
                         Value::signed_integer(std::numeric_limits<std::int64_t>::min()),
                         Value::floating(2.0),
                         Value::array(nullptr, 0),
                         Value::object(nullptr, 0)};
  Value root = make_object(arena, {{"z", Value::array(items, std::size(items))}, {"a", Value::string("x")}});
  std::string out;
  ASSERT_TRUE(write_value(root, out).ok());
  EXPECT_EQ(out, R"({"a":"x","z":[null,true,false,18446744073709551615,-9223372036854775808,2.0,[],{}]})");
}

TEST(JsonWriter, RefusesNumbersThatAreNotFinite) {
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string out;
    const Value inside[] = {Value::floating(bad)};
    EXPECT_FALSE(write_value(Value::array(inside, 1), out).ok());
  }
}

TEST(JsonRoundTrip, TextInTheWritersFormComesBackUnchanged) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\ty",null,true,false,{}],"b":{"c":[]},"d":"\u0000\u001f\"\\/"})",
      R"([18446744073709551615,-9223372036854775808,1e+16,1.5e-7,5e-324,1.7976931348623157e+308,-0.0])",
      "\"\xF0\x9F\x98\x80\x7F\"",
  };
  for (const char* text : texts) {
    Arena arena;
    Outcome<Value> value = read_bytes(text, arena);
    ASSERT_TRUE(value.ok()) << text;
    std::string out;
    ASSERT_TRUE(write_value(value.value(), out).ok());
    EXPECT_EQ(out, text);
  }
}

// Keeps the pieces it is handed; refuses from the given piece on.
class Pieces : public TextSink {
 public:
  explicit Pieces(std::size_t refuse_from = SIZE_MAX) : refuse_from_(refuse_from) {}
  bool take(std::string_view text) override {
    if (count_ == refuse_from_) return false;
    ++count_;
    joined_.append(text);
    return true;
  }
  std::size_t count() const { return count_; }
  const std::string& joined() const { return joined_; }

 private:
  std::size_t refuse_from_;
  std::size_t count_ = 0;
  std::string joined_;
};

TEST(JsonWriter, WritingInPiecesGivesTheSameText) {
  Arena arena;
  // Many members with escapes and numbers, a verbatim text larger than a piece
  // and one smaller: the pieces break at member boundaries and around verbatim text.
  std::string big_verbatim = "[";
  for (int i = 0; i < 20000; ++i) big_verbatim += std::to_string(i) + ",";
  big_verbatim += "0]";
  std::string members_text = "{";
  for (int i = 0; i < 5000; ++i) {
    members_text += "\"k" + std::to_string(i) + "\":[\"a\\tb\",1.5e-7," + std::to_string(-i) + "],";
  }
  members_text += "\"z\":null}";
  Outcome<Value> members = read_bytes(members_text, arena);
  ASSERT_TRUE(members.ok()) << members.error();
  const Value items[] = {members.value(), Value::verbatim(big_verbatim), Value::verbatim(R"({"v":1})"),
                         Value::string("tail")};
  const Value all = Value::array(items, 4);

  std::string whole;
  ASSERT_TRUE(write_value(all, whole).ok());
  EXPECT_NE(whole.find(big_verbatim + R"(,{"v":1},"tail"])"), std::string::npos);
  EXPECT_EQ(written_size(all), whole.size());

  Pieces pieces;
  std::string rest;
  ASSERT_TRUE(write_value(all, rest, pieces).ok());
  EXPECT_GT(pieces.count(), 2u);
  EXPECT_LT(rest.size(), std::size_t{1} << 17);
  EXPECT_EQ(pieces.joined() + rest, whole);

  Pieces refusing(1);
  rest.clear();
  EXPECT_FALSE(write_value(all, rest, refusing).ok());
  EXPECT_EQ(refusing.count(), 1u);
}

}  // namespace
}  // namespace kavri::json
