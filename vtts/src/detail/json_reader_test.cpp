/*
 * Tests the JSON pull reader through parse_json_text. It checks a catalogue of malformed list
 * texts against the whole message, line and column included, and the decoding of string escapes
 * next to raw UTF-8. It also checks records, where unknown keys are skipped yet still parsed,
 * nesting is capped and non-string keys are refused.
 */
#include "detail/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vtts::detail {
namespace {

// A list of strings, the plainest nested value.
std::expected<std::vector<std::string>, json::Error> parse_strings(std::string_view text) {
  // parse_json_text also calls finish, so anything but white space after the closing bracket
  // fails, as the trailing-characters case needs.
  return parse_json_text<std::vector<std::string>>(text, [](JsonReader& r, std::vector<std::string>& out) {
    return r.read_list(out, [&r](std::string& s) { return r.read_string(s); });
  });
}

TEST(JsonReader, MalformedTextCatalogue) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // whole display text
  };
  // Columns count from 1: the four-byte unclosed list meets end of text at column 5, one past its
  // last byte, and the missing comma is reported at column 6, the quote of "b" after the blank.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"unclosed list", R"(["a")", "EOF while parsing a list at line 1 column 5"},
      {"unclosed string", R"(["a)", "EOF while parsing a string at line 1 column 4"},
      {"trailing comma", R"(["a",])", "trailing comma at line 1 column 6"},
      {"missing comma", R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {"trailing characters", "[] []", "trailing characters at line 1 column 4"},
      {"bad literal", "[nul]", "expected ident at line 1 column 5"},
      {"bad escape", R"(["\q"])", "invalid escape at line 1 column 4"},
      {"raw control character", "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"invalid UTF-8", "[\"\xC3\x28\"]", "invalid unicode code point at line 1 column 3"},
      {"lone leading surrogate", R"(["\ud800x"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"lone trailing surrogate", R"(["\udc00"])", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"bad number", "[1.]", "invalid number at line 1 column 4"},
      {"second line", "[\n  \"a\",\n  7]", "invalid type: integer `7`, expected a string at line 3 column 3"},
  };
  // ASSERT_FALSE ends the whole test before error() would be called on a text that parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_strings(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
  // Blanks around the list are allowed, the surrogate-pair escape joins into one four-byte UTF-8
  // sequence, and raw UTF-8 in the third string is kept byte for byte.
  auto r = parse_strings(R"( ["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "été"] )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)[0], "a\"\\/\b\f\n\r\t");
  EXPECT_EQ((*r)[1], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*r)[2], "été");
}

TEST(JsonReader, SkippedValuesAreCheckedAndDepthIsBounded) {
  const JsonField fields[] = {{"a", FieldNeed::Required}};
  auto read_a = [&](std::string_view text) {
    return parse_json_text<uint64_t>(text, [&](JsonReader& r, uint64_t& a) {
      return r.read_record("struct A", fields, [&](std::size_t) { return r.read_u64(a); });
    });
  };
  // Key b is not in the table, so its value is skipped, but every value nested in it is still
  // parsed.
  EXPECT_EQ(read_a(R"({"b": [1, -2.5e3, true, false, null, {"c": "d"}], "a": 7})"), 7u);
  auto bad = read_a(R"({"b": [1, tru], "a": 7})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expected ident");
  // Hostile nesting inside a skipped key ends with an error, not a stack overflow.
  const std::string deep = R"({"b": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "a": 1})";
  bad = read_a(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "recursion limit exceeded");
  // One hundred brackets inside the object stay under the 128-level limit, so the same shape now
  // parses.
  const std::string ok_depth = R"({"b": )" + std::string(100, '[') + std::string(100, ']') + R"(, "a": 1})";
  EXPECT_EQ(read_a(ok_depth), 1u);
  // Keys must be quoted strings even after the required field has been read.
  bad = read_a(R"({"a": 1, 2: 3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "key must be a string");
}

}  // namespace
}  // namespace vtts::detail
