/*
 * Reads a telephone number written as one word as groups of digits for speech. phones() strips an
 * optional '+', splits the word into digits and a remainder, and for an international number finds
 * the calling code, takes that code's Grouping from country_rules (Generic when absent) and
 * prefixes the language's word for '+'. A national number takes its Grouping from national_rules
 * by language. apply() maps each Grouping onto group(), either directly or through uk() and de(),
 * which choose the group sizes and then call group().
 */
#include "preprocess/rewrite/phones.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "preprocess/symbol_words.hpp"

namespace vtts::preprocess::rewrite::phones {
namespace {

// ITU-T E.164 calling codes.
constexpr std::string_view calling_code_table[] = {
    // two digits
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43",
    "44", "45", "46", "47", "48", "49", "51", "52", "53", "54", "55", "56",
    "57", "58", "60", "61", "62", "63", "64", "65", "66", "81", "82", "84",
    "86", "90", "91", "92", "93", "94", "95", "98",
    // three digits
    "211", "212", "213", "216", "218", "220", "221", "222", "223", "224", "225", "226",
    "227", "228", "229", "230", "231", "232", "233", "234", "235", "236", "237", "238",
    "239", "240", "241", "242", "243", "244", "245", "248", "249", "250", "251", "252",
    "253", "254", "255", "256", "257", "258", "260", "261", "262", "263", "264", "265",
    "267", "268", "269", "291", "297", "298", "350", "351", "352", "353", "354", "355",
    "356", "357", "358", "359", "370", "371", "372", "374", "375", "376", "377", "378",
    "379", "380", "381", "382", "383", "385", "386", "387", "389", "420", "421", "423",
    "500", "501", "502", "503", "504", "505", "506", "507", "509", "591", "592", "593",
    "594", "595", "597", "598", "599", "670", "673", "674", "675", "676", "677", "678",
    "679", "680", "682", "683", "685", "686", "687", "688", "689", "691", "692", "850",
    "852", "853", "855", "856", "880", "886", "960", "961", "962", "963", "964", "965",
    "966", "967", "968", "970", "971", "972", "973", "974", "975", "976", "977", "992",
    "993", "994", "995", "996", "998",
};
// The first 44 entries are the two-digit codes; the static_asserts below fail the build if this
// count, the table's size or any entry's length stops matching.
constexpr std::size_t two_digit_code_count = 44;

static_assert(std::size(calling_code_table) == 193);
static_assert(std::ranges::all_of(std::span(calling_code_table).first(two_digit_code_count),
                                  [](std::string_view c) { return c.size() == 2; }));
static_assert(std::ranges::all_of(std::span(calling_code_table).subspan(two_digit_code_count),
                                  [](std::string_view c) { return c.size() == 3; }));

// How the digits after the calling code, or a whole national number, are cut into groups; apply()
// turns each value into one group() call.
enum class Grouping : uint8_t {
  Fixed,    // the rule's own sizes, then its default size; spaced
  Uk,       // uk()
  German,   // de()
  Generic,  // 1 digit first when the count is odd, 2 when even; then 2; spaced except in French
  Pairs,    // pairs written together
};

// A calling code's grouping; sizes and default_size are read only for Grouping::Fixed, so the Uk
// and German rows leave them empty.
struct CountryRule {
  std::string_view code;
  Grouping grouping;
  std::array<std::size_t, 3> sizes;
  std::size_t default_size;
};

// Every code not listed here groups with Grouping::Generic.
constexpr CountryRule country_rules[] = {
    {"1", Grouping::Fixed, {3, 3, 4}, 3},
    {"34", Grouping::Fixed, {3, 3, 3}, 3},
    {"351", Grouping::Fixed, {3, 3, 3}, 3},
    {"44", Grouping::Uk, {}, 0},
    {"49", Grouping::German, {}, 0},
};

// National numbers: how many digits (leading 0 included) and how they group.
struct NationalRule {
  std::size_t min_digits;
  std::size_t max_digits;  // 0: national numbers are not read
  Grouping grouping;
};
// Indexed by lang.index(), so rows follow the order en, fr, de, es, pt; with a max of 0, es and pt
// reject every national number, since one starting with 0 has at least one digit.
constexpr std::array<NationalRule, Lang::count> national_rules = {{
    {11, 11, Grouping::Uk},      // en
    {10, 10, Grouping::Pairs},   // fr
    {10, 11, Grouping::German},  // de
    {0, 0, Grouping::Pairs},     // es
    {0, 0, Grouping::Pairs},     // pt
}};

std::string apply(Grouping grouping, std::span<const std::size_t> sizes, std::size_t default_size,
                  std::string_view d, Lang lang) {
  switch (grouping) {
    case Grouping::Fixed: return group(d, sizes, default_size, true, lang);
    case Grouping::Uk: return uk(d, lang);
    case Grouping::German: return de(d, lang);
    case Grouping::Pairs: return group(d, {}, 2, false, lang);
    case Grouping::Generic: {
      // An odd count leads with one digit so the rest pair up: after +7, the 9 digits 495123456
      // read 4 95 12 34 56 in French.
      const std::size_t first[] = {d.size() % 2 == 1 ? std::size_t{1} : std::size_t{2}};
      return group(d, first, 2, lang != Lang::Fr, lang);
    }
  }
  // Reached only by a value outside the enumerators, and then reads the digits unchanged.
  return std::string(d);
}

// The calling code at the start of the digits, when there is one.
std::optional<std::string_view> calling_code(std::string_view d) {
  // 1 and 7 are decided by the first digit before the table is searched; otherwise two digits are
  // tried before three, so +2125551234 misses 21 and matches 212.
  if (d.starts_with('1') || d.starts_with('7')) return d.substr(0, 1);
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    if (d.size() < len) break;
    if (std::ranges::find(calling_code_table, d.substr(0, len)) != std::end(calling_code_table))
      return d.substr(0, len);
  }
  return std::nullopt;
}

// Counts every digit after the '+', calling code included: +12345 has 5 and is rejected.
constexpr std::size_t min_international_digits = 6;

}  // namespace

std::span<const std::string_view> calling_codes() noexcept { return calling_code_table; }

std::string group(std::string_view digits, std::span<const std::size_t> sizes,
                  std::size_t default_size, bool spaced, Lang lang) {
  std::string out;
  // At most five bytes per digit: "zero" plus the hyphen or space before it.
  out.reserve(digits.size() * 5);
  std::size_t k = 0;
  while (!digits.empty()) {
    std::size_t size = k < sizes.size() ? sizes[k] : default_size;
    // A default of 0 becomes the whole remainder, so the loop still ends.
    if (k >= sizes.size() && size == 0) size = digits.size();
    // substr clamps, so the last group may be short: 1234567890 with sizes 3, 3 and default 2 ends
    // with the group 90.
    std::string_view g = digits.substr(0, size);
    digits.remove_prefix(g.size());
    if (k > 0) out.push_back(' ');
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (spaced && i > 0) out.push_back('-');
      // Only spaced groups read 0 as "zero", and only in English; pairs written together keep the
      // digit.
      if (spaced && lang == Lang::En && g[i] == '0') {
        out += "zero";
      } else {
        out.push_back(g[i]);
      }
    }
    ++k;
  }
  return out;
}

std::string uk(std::string_view digits, Lang lang) {
  // z makes the sizes hold with or without a leading 0: 02079460958 has a 2 after its 0 and groups
  // 020 7946 0958, while 07700900123 groups 0770 090 0123.
  std::size_t z = digits.starts_with('0') ? 1 : 0;
  bool after_two = digits.size() > z && digits[z] == '2';
  const std::array<std::size_t, 3> sizes =
      after_two ? std::array<std::size_t, 3>{2 + z, 4, 4} : std::array<std::size_t, 3>{3 + z, 3, 4};
  return group(digits, sizes, 4, true, lang);
}

std::string de(std::string_view digits, Lang lang) {
  std::size_t z = digits.starts_with('0') ? 1 : 0;
  constexpr std::string_view mobile[] = {"15", "16", "17"};
  constexpr std::string_view short_area[] = {"30", "40", "69"};
  // Without a matching prefix, or with fewer than z+2 digits, only the first group (3+z) is listed
  // and the rest falls into pairs.
  std::array<std::size_t, 3> sizes{3 + z, 0, 0};
  std::size_t count = 1;
  if (digits.size() >= z + 2) {
    std::string_view two = digits.substr(z, 2);
    // A mobile prefix takes two single-digit groups after it: 15112345678 groups 15 1 1 23 45 67
    // 8.
    if (std::ranges::find(mobile, two) != std::end(mobile)) {
      sizes = {2 + z, 1, 1};
      count = 3;
    } else if (std::ranges::find(short_area, two) != std::end(short_area)) {
      sizes[0] = 2 + z;
    }
  }
  // Only the first count sizes are passed, so the zeros in unused slots are never read as group
  // sizes.
  return group(digits, std::span(sizes).first(count), 2, true, lang);
}

std::optional<std::string> phones(std::string_view word, Lang lang) {
  bool international = word.starts_with('+');
  if (international) word.remove_prefix(1);
  // The word is rejected when digits() finds no split or suffix() refuses the remainder; an
  // accepted remainder, such as a final full stop, is appended unchanged to the reading.
  auto split = digits(word, 1, word.size());
  if (!split) return std::nullopt;
  auto [d, rest] = *split;
  if (!suffix(rest)) return std::nullopt;

  if (international) {
    if (d.size() < min_international_digits) return std::nullopt;
    auto code = calling_code(d);
    if (!code) return std::nullopt;
    std::string_view r = d.substr(code->size());
    const auto* rule = std::ranges::find(country_rules, *code, &CountryRule::code);
    std::string grouped = rule == std::end(country_rules)
                              ? apply(Grouping::Generic, {}, 0, r, lang)
                              : apply(rule->grouping, rule->sizes, rule->default_size, r, lang);
    // The plus word, the code as written, the grouped rest and the remainder: +14155550100 reads
    // plus 1 4-1-5 5-5-5 zero-1-zero-zero.
    return fmt::format("{} {} {}{}", symbol_word(lang, '+').value_or(""), *code, grouped, rest);
  }

  const NationalRule& rule = national_rules[lang.index()];
  // en accepts exactly 11 digits, fr exactly 10, de 10 or 11, each only when the first is 0.
  if (!d.starts_with('0') || d.size() < rule.min_digits || d.size() > rule.max_digits)
    return std::nullopt;
  return apply(rule.grouping, {}, 0, d, lang) + std::string(rest);
}

}  // namespace vtts::preprocess::rewrite::phones
