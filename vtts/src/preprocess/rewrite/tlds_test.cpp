#include "preprocess/rewrite/tlds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace tlds = vtts::preprocess::rewrite::tlds;

TEST(TldTable, IsSortedUniqueUpperCaseAscii) {
  auto table = tlds::table();
  // The snapshot embedded from the public suffix list (see scripts/gen-tld-table.py).
  EXPECT_EQ(table.size(), 1490U);
  EXPECT_TRUE(std::ranges::adjacent_find(table, std::ranges::greater_equal{}) == table.end());
  std::size_t two_letter = 0;
  std::size_t idn = 0;
  for (std::string_view t : table) {
    SCOPED_TRACE(t);
    ASSERT_FALSE(t.empty());
    for (char c : t) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    two_letter += t.size() == 2;
    idn += t.starts_with("XN--");
  }
  EXPECT_EQ(two_letter, 248U);
  EXPECT_EQ(idn, 161U);
}

TEST(IsTld, MatchesAnyCaseOfAsciiEntries) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"com", true},       {"COM", true},     {"Com", true},     {"uk", true},
      {"xn--p1ai", true},  {"XN--P1AI", true}, {"world", true},  {"aaa", true},
      {"zw", true},        {"", false},       {"g", false},      {"smith", false},
      {"txt", false},      {"co.uk", false},  {"com.", false},   {"-", false},
      {"comm", false},     {"co", true},      {"c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tlds::is_tld(c.text), c.want);
  }
}

TEST(IsTld, NeverMatchesTextOutsideAscii) {
  // Each of these upper-cases (fully) to an entry of the list.
  const std::string_view cases[] = {
      "\u0131o",         // dotless i: IO
      "\u0131n",         // IN
      "\u017Fe",         // long s: SE
      "\u212Ar",         // Kelvin sign: KR (its upper case is itself; its lower case is k)
      "\uFF43\uFF4F\uFF4D",  // full-width com
      "\u0440\u0444",    // the Cyrillic name itself, not its xn-- form
      "c\xC3",           // invalid UTF-8
      "\xFF\xFE",
  };
  for (std::string_view t : cases) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(tlds::is_tld(t));
  }
  EXPECT_FALSE(tlds::is_tld(std::string_view("com\0", 4)));
  EXPECT_FALSE(tlds::is_tld(std::string(10000, 'a')));
}

}  // namespace
