/*
 * Table-driven checks of the text conversions: the layout of NUL-separated lists, NUL replacement
 * in messages, UTF-8 repair in from_c, and quoting. Cases use std::string literals so that
 * embedded NULs count in the comparisons.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

namespace vtts_ffi {
namespace {

TEST(NulSeparated, EndsWithTwoNulsAndAnEmptyListIsOne) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, "\0"s},
      {{"alice"}, "alice\0\0"s},
      {{"A", "b", "A"}, "A\0b\0A\0\0"s},
      {{"caf\xC3\xA9", "x y"}, "caf\xC3\xA9\0x y\0\0"s},
  };
  // The {"A", "b", "A"} case shows that duplicates are kept, in order.
  for (const auto& c : cases) EXPECT_EQ(nul_separated(c.names), c.want);
}

TEST(CString, NulsBecomeSpacesAndInvalidUtf8BecomesReplacementCharacters) {
  using namespace std::string_literals;
  EXPECT_EQ(c_string("bad\0thing\0"s), "bad thing ");
  EXPECT_EQ(std::string(c_string("ok").c_str()), "ok");
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"dir/\xFF", "dir/\xEF\xBF\xBD"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  // These table cases go through from_c. Invalid bytes such as "\xC3(" become U+FFFD and the rest
  // is kept.
  for (const auto& c : cases) EXPECT_EQ(from_c(c.in), c.want) << c.in;
}

TEST(Quoted, EscapesWhatDoesNotPrint) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Alice", R"("Alice")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nr\rt\t"s + '\0', R"("l\nr\rt\t\0")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"a\u0085b\u200Bc\u2028d\u00A0e", R"("a\u{85}b\u{200b}c\u{2028}d\u{a0}e")"},
      {"caf\u00E9 \u00FCber \u4E2D", "\"caf\u00E9 \u00FCber \u4E2D\""},
      {"", R"("")"},
  };
  // \x7F and U+0085 are controls, U+200B is a format character, U+2028 is a line separator and
  // U+00A0 is a non-plain space, so each one is escaped.
  for (const auto& c : cases) EXPECT_EQ(vtts_ffi::quoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vtts_ffi
