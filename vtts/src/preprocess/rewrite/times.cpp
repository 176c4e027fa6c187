/*
 * Reads a single word as a clock time. parse splits it into hour, separator, minutes and trailing
 * text using the language's separator set. times then formats the parts for English, French or
 * German. It returns nothing for Spanish and Portuguese, or when the trailing text is anything but
 * punctuation. An English time may carry an AM or PM marker, which is upper-cased and placed after
 * a space.
 */
#include "preprocess/rewrite/times.hpp"

#include <array>

#include <fmt/format.h>

namespace vtts::preprocess::rewrite::times {
namespace {

// Hour-minute separators by language; none: times are not read.
constexpr std::array<std::string_view, Lang::count> separators_by_lang = {
    ":.",   // en
    ":hH",  // fr
    ":.",   // de
    "",     // es
    "",     // pt
};

// Only all-lower or all-upper markers match. With "Am" the letters stay in the rest, and the
// suffix check then declines the word.
constexpr std::string_view english_markers[] = {"AM", "PM", "am", "pm"};

constexpr std::string_view whole_hour = "00";

std::optional<std::string> english(const Parts& t) {
  std::string_view rest = t.rest;
  std::string marker;
  for (std::string_view m : english_markers) {
    if (!rest.starts_with(m)) continue;
    // Clearing bit 0x20 upper-cases an ASCII letter, so "pm" becomes "PM".
    marker = {static_cast<char>(m[0] & ~0x20), static_cast<char>(m[1] & ~0x20)};
    rest.remove_prefix(m.size());
    break;
  }
  if (!suffix(rest)) return std::nullopt;
  // "3.30" alone is more likely a decimal than a time.
  if (t.separator == '.' && marker.empty()) return std::nullopt;
  // Minutes of "00" are dropped, so "12:00am," gives "12 AM,".
  std::string time = t.minutes == whole_hour ? std::string(t.hour)
                                             : fmt::format("{}-{}", t.hour, t.minutes);
  if (marker.empty()) return fmt::format("{}{}", time, rest);
  return fmt::format("{} {}{}", time, marker, rest);
}

}  // namespace

std::optional<Parts> parse(std::string_view word, std::string_view separators) {
  // At least one leading digit is needed. Counting the whole run lets "123:45" fail, since its
  // hour "12" is followed by "3", not by a separator.
  auto lead = digits(word, 1, word.size());
  if (!lead) return std::nullopt;
  Parts t;
  t.hour = word.substr(0, std::min<std::size_t>(lead->first.size(), 2));
  std::string_view after = word.substr(t.hour.size());
  // An empty separator set, as for Spanish and Portuguese, makes every word fail here.
  if (after.empty() || separators.find(after[0]) == std::string_view::npos) return std::nullopt;
  t.separator = after[0];
  // Takes two to four minute digits. A fifth digit stays in the rest, and the suffix check then
  // rejects it, as with "3:30000".
  auto minutes = digits(after.substr(1), 2, 4);
  if (!minutes) return std::nullopt;
  t.minutes = minutes->first;
  t.rest = minutes->second;
  // Done after the separator offset was taken from the two-digit hour, so only the spoken hour
  // changes: "09" becomes "9".
  if (t.hour.size() == 2 && t.hour[0] == '0') t.hour.remove_prefix(1);
  return t;
}

std::optional<std::string> times(std::string_view word, Lang lang) {
  auto t = parse(word, separators_by_lang[lang.index()]);
  if (!t) return std::nullopt;
  switch (lang) {
    case Lang::En: return english(*t);
    case Lang::Fr:
      if (!suffix(t->rest)) return std::nullopt;
      // French keeps the minutes even on a whole hour ("14:00" gives "14h00") and writes a
      // lower-case h whatever separator was read.
      return fmt::format("{}h{}{}", t->hour, t->minutes, t->rest);
    case Lang::De:
      if (!suffix(t->rest)) return std::nullopt;
      if (t->minutes == whole_hour) return fmt::format("{} Uhr{}", t->hour, t->rest);
      return fmt::format("{} Uhr {}{}", t->hour, t->minutes, t->rest);
    case Lang::Es:
    case Lang::Pt: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vtts::preprocess::rewrite::times
