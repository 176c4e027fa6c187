/*
 * Checks clock-time reading for each language through a case table, where an empty want means the
 * word must be declined. It also checks how parse splits a word with four minute digits and
 * trailing text.
 */
#include "preprocess/rewrite/times.hpp"

#include <gtest/gtest.h>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

TEST(Times, ReadsClockTimesPerLanguage) {
  struct Case {
    Lang lang;
    std::string_view word;
    // Empty when times must return nothing.
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, "3:30", "3-30"},
      {Lang::En, "3:00", "3"},
      {Lang::En, "09:05", "9-05"},
      {Lang::En, "3:30pm", "3-30 PM"},
      {Lang::En, "3:30PM.", "3-30 PM."},
      {Lang::En, "11.15am", "11-15 AM"},
      {Lang::En, "12:00am,", "12 AM,"},
      {Lang::En, "3.30", std::nullopt},  // a full stop needs a marker
      {Lang::En, "3:30", "3-30"},        // from "3:30 p.m.": p.m. is another word
      {Lang::En, "3:30p.m.", std::nullopt},
      {Lang::En, "3:30Am", std::nullopt},
      {Lang::En, "3:30pmx", std::nullopt},
      {Lang::En, "3:5", std::nullopt},  // one minute digit
      {Lang::En, "123:45", std::nullopt},
      {Lang::En, "25:99", "25-99"},       // values are not validated
      {Lang::En, "3:3000", "3-3000"},     // up to four minute digits
      {Lang::En, "3:30000", std::nullopt},
      {Lang::En, "3:30:45", std::nullopt},
      {Lang::En, "3h30", std::nullopt},
      {Lang::En, "3:", std::nullopt},
      {Lang::En, "3", std::nullopt},
      {Lang::En, ":30", std::nullopt},
      {Lang::En, "", std::nullopt},
      {Lang::De, "14:30", "14 Uhr 30"},
      {Lang::De, "14.30", "14 Uhr 30"},
      {Lang::De, "14:00", "14 Uhr"},
      {Lang::De, "14:00!", "14 Uhr!"},
      {Lang::De, "07.45,", "7 Uhr 45,"},
      {Lang::De, "14:30pm", std::nullopt},
      {Lang::De, "14h30", std::nullopt},
      {Lang::Fr, "14:30", "14h30"},
      {Lang::Fr, "14H30", "14h30"},
      {Lang::Fr, "14h30.", "14h30."},
      {Lang::Fr, "14:00", "14h00"},
      {Lang::Fr, "08h15", "8h15"},
      {Lang::Fr, "14.30", std::nullopt},
      {Lang::Es, "14:30", std::nullopt},
      {Lang::Pt, "14:30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " (" << c.lang.code() << ")");
    // Each case is traced with its word and language code, so a failing row is easy to find.
    auto got = rw::times::times(c.word, c.lang);
    // Turns the expected view into an owning optional string so that it compares with the result
    // type.
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

TEST(TimesParse, SplitsHourSeparatorMinutesAndRest) {
  // "0530" is the most minute digits parse keeps. The trailing x goes to rest, which parse itself
  // does not check.
  auto t = rw::times::parse("09:0530x", ":");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hour, "9");
  EXPECT_EQ(t->separator, ':');
  EXPECT_EQ(t->minutes, "0530");
  EXPECT_EQ(t->rest, "x");
  // A separator missing from the given set fails, and an empty set accepts nothing.
  EXPECT_FALSE(rw::times::parse("09:05", "."));
  EXPECT_FALSE(rw::times::parse("09:05", ""));
}

}  // namespace
