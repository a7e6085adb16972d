#include "keys/base64.h"

#include <gtest/gtest.h>

namespace kavri {
namespace {

std::string encode(const std::string& bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> decode(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return bytes->bytes();
}

TEST(Base64, KnownVectorsRoundTrip) {
  // RFC 4648, section 10, plus bytes that use "+" and "/".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text;
  }
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i * 7 + 3));
    std::string text = encode(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(decode(text), bytes);
  }
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
  const char* rejected[] = {
      "Zg",         "Zg=",   "Zm8",   "Zg===",     // padding missing or extra
      "Zh==",       "Zm9=",  "Zm+=",               // unused bits set
      "Zg==Zg==",   "=Zg=",  "Z=g=",  "====",      // padding in the wrong place
      "Zm9v\n",     "Zm9v ", " Zm9v", "Zm\r\n9v",  // whitespace and line ends
      "Zm-v",       "Zm_v",  "Zm9v.", "Zm9\t",     // other characters
      "Zm\xc3\xa9", "A",
  };
  for (const char* text : rejected) EXPECT_FALSE(decode(text).has_value()) << '"' << text << '"';
  EXPECT_FALSE(decode(std::string("Zm9v\0AAA", 8)).has_value());
}

}  // namespace
}  // namespace kavri
