/*
 * Checks the shape and contents of the calling-code table, phones() on international and national
 * numbers in every language including words it must reject, and group(), uk() and de() called
 * directly with inputs that reach their edge cases. Each table-driven test runs its cases in a
 * loop under SCOPED_TRACE, so a failure names the word that caused it.
 */
#include "preprocess/rewrite/phones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

TEST(CallingCodes, TableExpandsTheRangesExactly) {
  auto codes = rw::phones::calling_codes();
  // 193 codes, the first 44 of two digits, the same split that phones.cpp checks at compile time.
  ASSERT_EQ(codes.size(), 193U);
  auto two = codes.first(44);
  auto three = codes.subspan(44);
  EXPECT_TRUE(std::ranges::all_of(two, [](std::string_view c) { return c.size() == 2; }));
  EXPECT_TRUE(std::ranges::all_of(three, [](std::string_view c) { return c.size() == 3; }));
  // greater_equal matches any neighbouring pair not in strict order, so finding none proves each
  // part ascends with no duplicates.
  EXPECT_TRUE(std::ranges::adjacent_find(two, std::ranges::greater_equal{}) == two.end());
  EXPECT_TRUE(std::ranges::adjacent_find(three, std::ranges::greater_equal{}) == three.end());
  EXPECT_EQ(two.front(), "20");
  EXPECT_EQ(two.back(), "98");
  EXPECT_EQ(three.front(), "211");
  EXPECT_EQ(three.back(), "998");

  auto has = [&](std::string_view c) { return std::ranges::find(codes, c) != codes.end(); };
  // Ends of the written ranges, and the gaps between them.
  for (std::string_view c : {"220", "245", "248", "258", "260", "265", "350", "359", "370", "372",
                             "374", "383", "500", "507", "591", "595", "673", "680", "685", "689",
                             "960", "968", "970", "977", "992", "996", "33", "44", "49", "351"})
    EXPECT_TRUE(has(c)) << c;
  // 1 and 7 are absent because calling_code() matches them by their first digit before searching
  // the table; the rest lie in gaps between ranges or just past their ends.
  for (std::string_view c : {"1", "7", "21", "35", "246", "247", "259", "266", "373", "384", "388",
                             "508", "596", "671", "672", "681", "684", "690", "969", "991", "997",
                             "999", "210", "214"})
    EXPECT_FALSE(has(c)) << c;
}

// want is std::nullopt where phones() must reject the word.
struct Case {
  Lang lang;
  std::string_view word;
  std::optional<std::string_view> want;
};

TEST(Phones, ReadsInternationalAndNationalNumbers) {
  const Case cases[] = {
      {Lang::En, "+14155550100", "plus 1 4-1-5 5-5-5 zero-1-zero-zero"},
      {Lang::En, "+442079460958", "plus 44 2-zero 7-9-4-6 zero-9-5-8"},
      {Lang::En, "02079460958", "zero-2-zero 7-9-4-6 zero-9-5-8"},
      {Lang::En, "07700900123", "zero-7-7-zero zero-9-zero zero-1-2-3"},
      {Lang::En, "0207946095", std::nullopt},  // an English national number has exactly 11 digits
      {Lang::Fr, "+33612345678", "plus 33 6 12 34 56 78"},
      {Lang::Fr, "0123456789", "01 23 45 67 89"},
      {Lang::Fr, "012345678", std::nullopt},
      {Lang::De, "+4915112345678", "Plus 49 1-5 1 1 2-3 4-5 6-7 8"},
      {Lang::De, "03012345678", "0-3-0 1-2 3-4 5-6 7-8"},
      {Lang::De, "02211234567", "0-2-2-1 1-2 3-4 5-6 7"},
      {Lang::De, "0301234567", "0-3-0 1-2 3-4 5-6 7"},
      {Lang::De, "030123456789", std::nullopt},  // 12 digits
      {Lang::Es, "+34912345678", "mas 34 9-1-2 3-4-5 6-7-8"},
      {Lang::Pt, "+351912345678", "mais 351 9-1-2 3-4-5 6-7-8"},
      {Lang::Es, "0912345678", std::nullopt},  // national numbers are not read in Spanish
      {Lang::Pt, "0912345678", std::nullopt},
      {Lang::En, "+74951234567", "plus 7 4-9 5-1 2-3 4-5 6-7"},
      {Lang::En, "+7495123456", "plus 7 4 9-5 1-2 3-4 5-6"},
      {Lang::Fr, "+7495123456", "plus 7 4 95 12 34 56"},  // generic groups are not spaced in French
      {Lang::En, "+12345", std::nullopt},                 // fewer than 6 digits
      {Lang::En, "+999123456", std::nullopt},             // no such country code
      {Lang::En, "+14155550100.", "plus 1 4-1-5 5-5-5 zero-1-zero-zero."},
      {Lang::En, "+1-415-555-0100", std::nullopt},  // a hyphen follows the first digit
      {Lang::En, "+2125551234", "plus 212 5 5-5 1-2 3-4"},  // 21 is no code, 212 is
      {Lang::En, "+4912345678", "plus 49 1-2-3 4-5 6-7 8"},
      {Lang::En, "+", std::nullopt},
      {Lang::En, "", std::nullopt},
      {Lang::En, "0", std::nullopt},
      {Lang::En, "12079460958", std::nullopt},  // national numbers begin with 0
      {Lang::En, "++14155550100", std::nullopt},
      {Lang::En, "+14155550100x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " (" << c.lang.code() << ")");
    auto got = rw::phones::phones(c.word, c.lang);
    // Widens want into an optional string so that accepted and rejected results compare the same
    // way.
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

TEST(PhoneGroups, FollowTheCountryRules) {
  struct GroupCase {
    std::string_view name;
    // got is computed while the array is built, so every call runs before the loop and outside its
    // SCOPED_TRACE.
    std::string got;
    std::string_view want;
  };
  // Two listed groups of three, then each case's default_size.
  const std::size_t sizes[] = {3, 3};
  // uk short: 0 gives z 1 with no digit after it, so the first size of 4 takes the lone 0. de one
  // digit: 01 has fewer than z+2 digits and keeps one group of 3+z. de 16: the mobile prefix gives
  // 3, 1, 1, then pairs. de 69: the short area code gives 3, then pairs.
  const GroupCase cases[] = {
      {"group spaced en", rw::phones::group("1234567890", sizes, 2, true, Lang::En),
       "1-2-3 4-5-6 7-8 9-zero"},
      {"group together", rw::phones::group("1234567", sizes, 2, false, Lang::En), "123 456 7"},
      {"zero only spoken in en", rw::phones::group("100", sizes, 2, true, Lang::De), "1-0-0"},
      {"zero default size", rw::phones::group("1234567", sizes, 0, true, Lang::Fr), "1-2-3 4-5-6 7"},
      {"empty", rw::phones::group("", sizes, 2, true, Lang::En), ""},
      {"uk short", rw::phones::uk("0", Lang::Fr), "0"},
      {"uk no zero", rw::phones::uk("7700900123", Lang::Fr), "7-7-0 0-9-0 0-1-2-3"},
      {"uk tail", rw::phones::uk("20794609581234", Lang::Fr), "2-0 7-9-4-6 0-9-5-8 1-2-3-4"},
      {"de one digit", rw::phones::de("01", Lang::De), "0-1"},
      {"de 16", rw::phones::de("016012345", Lang::De), "0-1-6 0 1 2-3 4-5"},
      {"de 40", rw::phones::de("4012345", Lang::De), "4-0 1-2 3-4 5"},
      {"de 69", rw::phones::de("06912", Lang::De), "0-6-9 1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
