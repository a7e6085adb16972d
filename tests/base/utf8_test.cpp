#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kavri {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "{\"action\":\"read_state\"}", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "abc\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"invalid byte after valid ascii words", std::string(20, 'a') + "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // Made well-formed, the bytes are unchanged when they were so already.
    const std::string replaced = with_replacement_characters(c.bytes);
    EXPECT_TRUE(is_valid_utf8(replaced)) << c.name;
    EXPECT_EQ(replaced == c.bytes, c.valid) << c.name;
  }
}

TEST(Utf8, EachByteThatStartsNoSequenceBecomesAReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"abc\xE2\x82", "abc\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x28\xA1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
      {"\xC3\xA9\x80", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(with_replacement_characters(bytes), text);
}

}  // namespace
}  // namespace kavri
