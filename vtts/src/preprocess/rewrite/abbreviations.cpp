/*
 * Expands English abbreviations through a fixed table compared byte for byte. split_suffix first
 * separates the trailing punctuation from the word. One full stop from that punctuation is put
 * back onto the stem before the lookup, and the rest is appended after the expansion. ranks
 * handles the only two-word form, "Lt Col".
 */
#include "preprocess/rewrite/abbreviations.hpp"

#include <algorithm>

namespace vtts::preprocess::rewrite::abbreviations {
namespace {

// Keys match whole and case-sensitively, so a form without its full stop matches only when it is
// listed itself, as "Lt", "Sgt" and "w/" are.
constexpr std::pair<std::string_view, std::string_view> abbreviation_table[] = {
    {"Lt", "Lieutenant"},
    {"Lt.", "Lieutenant"},
    {"Col.", "Colonel"},
    {"Sgt.", "Sergeant"},
    {"Sgt", "Sergeant"},
    {"Capt.", "Captain"},
    {"Cpl.", "Corporal"},
    {"Gen.", "General"},
    {"Adm.", "Admiral"},
    {"Sen.", "Senator"},
    {"Sens.", "Senators"},
    {"Rep.", "Representative"},
    {"Reps.", "Representatives"},
    {"Gov.", "Governor"},
    {"Pres.", "President"},
    {"Det.", "Detective"},
    {"Insp.", "Inspector"},
    {"Supt.", "Superintendent"},
    {"Ft.", "Fort"},
    {"Mt.", "Mount"},
    {"Jan.", "January"},
    {"Feb.", "February"},
    {"Mar.", "March"},
    {"Apr.", "April"},
    {"Jun.", "June"},
    {"Jul.", "July"},
    {"Aug.", "August"},
    {"Sep.", "September"},
    {"Sept.", "September"},
    {"Oct.", "October"},
    {"Nov.", "November"},
    {"Dec.", "December"},
    {"Mon.", "Monday"},
    {"Tue.", "Tuesday"},
    {"Tues.", "Tuesday"},
    {"Wed.", "Wednesday"},
    {"Thu.", "Thursday"},
    {"Thur.", "Thursday"},
    {"Thurs.", "Thursday"},
    {"Fri.", "Friday"},
    {"Sat.", "Saturday"},
    {"Sun.", "Sunday"},
    {"vol.", "volume"},
    {"Vol.", "Volume"},
    {"ed.", "edition"},
    {"approx.", "approximately"},
    {"Approx.", "Approximately"},
    {"dept.", "department"},
    {"Dept.", "Department"},
    {"vs.", "versus"},
    {"w/", "with"},
    {"W/", "With"},
    {"w/o", "without"},
    {"W/o", "Without"},
};

// The only two-word form: "Lt" then a word whose stem is "Col".
constexpr std::string_view rank_first = "Lt";
constexpr std::string_view rank_second = "Col";
constexpr std::string_view rank_expansion = "Lieutenant Colonel";

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> table() noexcept {
  return abbreviation_table;
}

std::optional<MultiHit> ranks(Words words, Lang lang) {
  // The first word must be exactly "Lt", so "Lt." or "Lt," fails. The second word may carry
  // punctuation, and that punctuation is moved after the expansion.
  if (lang != Lang::En || words.size() < 2 || words[0] != rank_first) return std::nullopt;
  auto [stem, trailing] = split_suffix(words[1]);
  if (stem != rank_second) return std::nullopt;
  std::string text(rank_expansion);
  text += trailing;
  return MultiHit{std::move(text), 2};
}

std::optional<std::string> abbreviations(std::string_view word, Lang lang) {
  if (lang != Lang::En) return std::nullopt;
  auto [stem, trailing] = split_suffix(word);
  // The stem is a view at the start of word, so one byte longer includes the full stop: "Dec.."
  // becomes "Dec." plus ".", giving "December.".
  if (trailing.starts_with('.')) {
    stem = word.substr(0, stem.size() + 1);
    trailing.remove_prefix(1);
  }
  // A linear search with a projection onto .first; it returns the first matching row.
  const auto* it = std::ranges::find(abbreviation_table, stem,
                                     &std::pair<std::string_view, std::string_view>::first);
  if (it == std::end(abbreviation_table)) return std::nullopt;
  std::string text(it->second);
  text += trailing;
  return text;
}

}  // namespace vtts::preprocess::rewrite::abbreviations
