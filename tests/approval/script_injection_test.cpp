// Hostile titles and messages stay inside their string literals: the script is
// read back with AppleScript's own rules for string literals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "approval/applescript_dialog.h"

namespace kavri {
namespace {

struct Literal {
  std::string text;
  std::size_t end;  // just past the closing quote
};

// The AppleScript string literal whose opening quote is at `open`. Inside it,
// \" \\ \n \r \t are the escapes; a quote without a backslash ends it. nullopt
// for anything AppleScript would not take as a literal.
std::optional<Literal> read_literal(std::string_view script, std::size_t open) {
  if (open >= script.size() || script[open] != '"') return std::nullopt;
  std::string text;
  for (std::size_t i = open + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') return Literal{text, i + 1};
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == script.size()) return std::nullopt;
    constexpr std::string_view kEscaped = "\"\\nrt";
    constexpr std::string_view kMeaning = "\"\\\n\r\t";
    std::size_t which = kEscaped.find(script[i]);
    if (which == std::string_view::npos) return std::nullopt;
    text += kMeaning[which];
  }
  return std::nullopt;
}

struct Parsed {
  std::string message;
  std::string title;
};

// Splits a dialog script into its two literals; fails the test unless the
// fixed text around them is exactly where it belongs.
std::optional<Parsed> parse_script(std::string_view script) {
  constexpr std::string_view kHead = "display dialog ";
  constexpr std::string_view kBetween = " with title ";
  constexpr std::string_view kTail =
      " buttons {\"Deny\", \"Approve\"} default button \"Deny\" cancel button \"Deny\" with icon caution";
  if (script.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::optional<Literal> message = read_literal(script, kHead.size());
  if (!message || script.substr(message->end, kBetween.size()) != kBetween) return std::nullopt;
  std::optional<Literal> title = read_literal(script, message->end + kBetween.size());
  if (!title || script.substr(title->end) != kTail) return std::nullopt;
  return Parsed{message->text, title->text};
}

TEST(ScriptInjection, HostileTextsReadBackUnchangedFromTheirLiterals) {
  const std::string hostile[] = {
      "\" & do shell script \"touch /tmp/pwned\" & \"",
      "\\\" & do shell script \\\"touch /tmp/pwned\\\" & \\\"",
      "trailing backslash \\",
      "\\",
      "\\\\\"",
      "\"",
      "\" with title \"forged\" buttons {\"Approve\"} default button \"Approve\" --",
      "a literal \\n and \\t that are not escapes",
      "line\nbreak \"quoted\"\r\n\ttabbed",
      "caf\xC3\xA9 \xE2\x80\x9Csmart quotes\xE2\x80\x9D \xC2\xAB\xC2\xBB",
      "",
  };
  for (const std::string& title : hostile) {
    for (const std::string& message : hostile) {
      std::string script = approval_script(title, message);
      std::optional<Parsed> parsed = parse_script(script);
      ASSERT_TRUE(parsed.has_value()) << script;
      EXPECT_EQ(parsed->title, title) << script;
      EXPECT_EQ(parsed->message, message) << script;
    }
  }
}

// The reader above has to be strict enough to notice a broken escaping.
TEST(ScriptInjection, ReaderRejectsAnUnescapedBreakOut) {
  std::string forged =
      std::string("display dialog \"\" & do shell script \"x\" & \"\" with title \"T\"") +
      " buttons {\"Deny\", \"Approve\"} default button \"Deny\" cancel button \"Deny\" with icon caution";
  EXPECT_FALSE(parse_script(forged).has_value());
}

}  // namespace
}  // namespace kavri
