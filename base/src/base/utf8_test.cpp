/*
 * Checks decoding against maximal-subpart replacement cases, the encoding boundaries of each
 * sequence length, and the byte offsets that chars() reports.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

namespace utf8 = base::utf8;

TEST(Utf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string_view in;
    std::u32string_view want;
  } cases[] = {
      {"abc", U"abc"},
      {"\xC3\xA9", U"é"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xFF", U"\uFFFD"},
      {"a\x80z", U"a\uFFFDz"},
      {"\xE2\x82", U"\uFFFD"},              // truncated three-byte sequence: one replacement
      {"\xE2\x82z", U"\uFFFDz"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate: each byte invalid
      {"\xC0\xAF", U"\uFFFD\uFFFD"},        // overlong
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98", U"\uFFFD"},
      {"", U""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(utf8::decode(c.in), c.want);
    // Every reader must agree with decode: to_valid re-encodes its result, char_count counts it,
    // and the input is valid exactly when re-encoding reproduces it.
    EXPECT_EQ(utf8::to_valid(c.in), utf8::encode(c.want));
    EXPECT_EQ(utf8::char_count(c.in), c.want.size());
    EXPECT_EQ(utf8::is_valid(c.in), utf8::encode(c.want) == c.in);
  }
}

TEST(Utf8, EncodeRoundTripsEveryPlane) {
  // Each pair brackets a length change (7F/80 from 1 to 2 bytes, 7FF/800 from 2 to 3, FFFF/10000
  // from 3 to 4), plus the first and last values.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s = utf8::encode(c);
    EXPECT_EQ(s.size(), utf8::encoded_length(c));
    EXPECT_EQ(utf8::decode(s), std::u32string(1, c));
  }
  EXPECT_EQ(utf8::encode(char32_t{0xD800}), "\uFFFD");
  EXPECT_EQ(utf8::encode(char32_t{0x110000}), "\uFFFD");
}

TEST(Utf8, CharsIteratesWithOffsets) {
  // The bytes are 'a' at 0, é at 1 and 2, the invalid FF at 3 (one replacement), and 'z' at 4.
  std::string s = "a\xC3\xA9\xFFz";
  std::vector<utf8::CharAt> got;
  for (auto ch : utf8::chars(s)) got.push_back(ch);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].c, U'é');
  EXPECT_EQ(got[1].offset, 1u);
  EXPECT_EQ(got[1].length, 2u);
  EXPECT_EQ(got[2].c, utf8::replacement);
  EXPECT_EQ(got[3].offset, 4u);
}

}  // namespace
