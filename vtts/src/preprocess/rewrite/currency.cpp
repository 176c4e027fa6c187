/*
 * Reads a currency word such as "$5", "5€", "-$5", "$1.50" or "$5m" aloud, and reads a
 * symbol-and-amount word followed by a scale word ("$5 million") as one unit. split_symbol finds
 * the symbol in front or at the end, with "R$" in Portuguese. numbers::number_words reads the
 * amount, and with_name appends the currency name, putting "de" or "d'" after large scale words in
 * French, Spanish and Portuguese. English tries scale suffixes first, then the cents form, then
 * the plain-number reading. The tables are indexed by Currency value and by Lang::index in the
 * order en, fr, de, es, pt.
 */
#include "preprocess/rewrite/currency.hpp"

#include <array>
#include <span>

#include "preprocess/rewrite/numbers.hpp"

namespace vtts::preprocess::rewrite::currency {
namespace {

struct Symbol {
  std::string_view text;
  Currency kind;
};

// Every symbol starts with an ASCII byte or a UTF-8 lead byte, so a byte-wise
// prefix or suffix test is the same as comparing whole characters.
constexpr std::array<Symbol, 5> symbols = {{
    {"$", Currency::Dollar},
    {"\u20ac", Currency::Euro},
    {"\u00a3", Currency::Pound},
    {"\u00a5", Currency::Yen},
    {"\u00a2", Currency::Cent},
}};
// Only Portuguese recognises "R$", and it is checked before the single symbols.
constexpr std::string_view real_symbol = "R$";

using NamePair = std::pair<std::string_view, std::string_view>;

// Rows by Currency, columns en, fr, de, es, pt.
constexpr std::array<std::array<NamePair, Lang::count>, Currency::count> names = {{
    {{{"dollar", "dollars"}, {"dollar", "dollars"}, {"Dollar", "Dollar"}, {"dólar", "dólares"},
      {"dólar", "dólares"}}},
    {{{"euro", "euros"}, {"euro", "euros"}, {"Euro", "Euro"}, {"euro", "euros"}, {"euro", "euros"}}},
    {{{"pound", "pounds"}, {"livre", "livres"}, {"Pfund", "Pfund"}, {"libra", "libras"}, {"libra", "libras"}}},
    {{{"yen", "yen"}, {"yen", "yens"}, {"Yen", "Yen"}, {"yen", "yenes"}, {"iene", "ienes"}}},
    {{{"cent", "cents"}, {"cent", "cents"}, {"Cent", "Cent"}, {"centavo", "centavos"},
      {"centavo", "centavos"}}},
    {{{"real", "reais"}, {"real", "reais"}, {"real", "reais"}, {"real", "reais"}, {"real", "reais"}}},
}};

// Scale suffixes written onto an English amount ($5m), in the order tried.
struct ScaleSuffix {
  std::string_view suffix, word;
};
// Matching is case-sensitive: "M" and "m" both read as million, but "Bn" and "MN" are not listed.
// A suffix counts only when a digit stands right before it.
constexpr std::array<ScaleSuffix, 14> scale_suffixes = {{
    {"thousand", "thousand"},
    {"million", "million"},
    {"billion", "billion"},
    {"trillion", "trillion"},
    {"bn", "billion"},
    {"BN", "billion"},
    {"mn", "million"},
    {"tn", "trillion"},
    {"k", "thousand"},
    {"K", "thousand"},
    {"m", "million"},
    {"M", "million"},
    {"b", "billion"},
    {"B", "billion"},
}};

// Scale words accepted as a separate word after an amount.
constexpr std::string_view en_scales[] = {"thousand", "million", "billion", "trillion"};
constexpr std::string_view fr_scales[] = {"mille", "million", "millions", "milliard", "milliards"};
constexpr std::string_view de_scales[] = {"Tausend", "Million", "Millionen", "Milliarde", "Milliarden"};
constexpr std::string_view es_scales[] = {"mil", "millón", "millones"};
constexpr std::string_view pt_scales[] = {"mil", "milhão", "milhões", "bilhão", "bilhões"};
// The list for the language holds the scale words scaled() accepts as the second word. English
// lists singular forms only, so "$5 millions" is refused.
constexpr std::array<std::span<const std::string_view>, Lang::count> scale_words = {
    en_scales, fr_scales, de_scales, es_scales, pt_scales};

// Words after which the currency name is joined with "de".
constexpr std::string_view fr_de_words[] = {"million", "millions", "milliard", "milliards"};
constexpr std::string_view es_de_words[] = {"millón", "millones"};
constexpr std::string_view pt_de_words[] = {"milhão", "milhões", "bilhão", "bilhões"};
// English and German have no such words. "mil" is missing from the Spanish and Portuguese lists,
// so no "de" follows it.
constexpr std::array<std::span<const std::string_view>, Lang::count> de_words = {
    std::span<const std::string_view>{}, fr_de_words, std::span<const std::string_view>{}, es_de_words,
    pt_de_words};

// Portuguese short scale words: (short form, singular, plural).
struct PtShortScale {
  std::string_view short_form, singular, plural;
};
// In Portuguese, "bi" or "mi" after an amount is replaced by the full word, singular only when the
// amount is exactly "1".
constexpr std::array<PtShortScale, 2> pt_short_scales = {{
    {"bi", "bilhão", "bilhões"},
    {"mi", "milhão", "milhões"},
}};

// The connecting word and cent word of amounts with cents (en and fr only).
struct CentsWords {
  std::string_view and_word, cent_word, euro_cent_word;
};
// The last three rows are empty; with_cents returns before reading them for any language but en
// and fr.
constexpr std::array<CentsWords, Lang::count> cents_words = {{
    {"and", "cents", "cents"},
    {"et", "cents", "centimes"},
    {},
    {},
    {},
}};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool contains(std::span<const std::string_view> list, std::string_view word) noexcept {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

// Works like the first half of split_symbol but returns only the symbol text, which the "-$5"
// rewrite needs to move the sign.
std::optional<std::string_view> leading_symbol(std::string_view text, Lang lang) noexcept {
  if (lang == Lang::Pt && text.starts_with(real_symbol)) return real_symbol;
  for (const auto& s : symbols)
    if (text.starts_with(s.text)) return s.text;
  return std::nullopt;
}

// 1,234,567: a first group of 1 to 3 digits and later groups of exactly 3.
bool comma_grouped(std::string_view text) noexcept {
  std::size_t first = text.find(',');
  if (first == std::string_view::npos || first == 0 || first > 3) return false;
  if (!all_digits(text.substr(0, first))) return false;
  std::string_view rest = text.substr(first);
  while (!rest.empty()) {
    if (rest.size() < 4 || rest[0] != ',' || !all_digits(rest.substr(1, 3))) return false;
    rest.remove_prefix(4);
  }
  return true;
}

// $1.50 (en) or 5,50€ (fr): the integer and two cent digits. Nothing when the
// amount does not have that shape, so the caller reads it as a plain number.
std::optional<std::string> with_cents(std::string_view amount, Currency kind, Lang lang) {
  // The cents form applies only in English and French, and never to '¢'.
  if (kind == Currency::Cent || (lang != Lang::En && lang != Lang::Fr)) return std::nullopt;
  const char separator = lang == Lang::En ? '.' : ',';
  // The last separator is used, so "1,234.50" splits into "1,234" and "50".
  std::size_t at = amount.rfind(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view integer = amount.substr(0, at);
  std::string_view cents = amount.substr(at + 1);
  bool integer_ok = all_digits(integer) || (lang == Lang::En && comma_grouped(integer));
  if (!integer_ok || cents.size() != 2 || !is_digit(cents[0]) || !is_digit(cents[1])) return std::nullopt;
  auto spoken = numbers::number_words(integer, lang);
  if (!spoken) return std::nullopt;

  auto [singular, plural] = kind.name(lang);
  // The singular is used only when number_words gives back "1": "$1.50" gives "1 dollar and 50
  // cents", "$2.00" gives "2 dollars".
  std::string main = with_name(spoken->text, spoken->text == "1" ? singular : plural, lang);
  if (cents == "00") return main;
  const CentsWords& cw = cents_words[lang.index()];
  // Euro cents are "centimes" in French; other French currencies use "cents".
  std::string_view cent_word = lang == Lang::Fr && kind == Currency::Euro ? cw.euro_cent_word : cw.cent_word;
  // A leading zero is dropped from the cents, so "05" is read as "5".
  std::string_view cents_text = cents[0] == '0' ? cents.substr(1) : cents;

  std::string out;
  // With a zero integer the main part and "and" are left out: "$0.05" gives "5 cents".
  if (spoken->text != "0") {
    out = std::move(main);
    out.push_back(' ');
    out.append(cw.and_word);
    out.push_back(' ');
  }
  out.append(cents_text);
  out.push_back(' ');
  out.append(cent_word);
  return out;
}

}  // namespace

std::pair<std::string_view, std::string_view> Currency::name(Lang lang) const noexcept {
  return names[value_][lang.index()];
}

// The order is R$ (Portuguese only), then symbols in front, then symbols at the end. A lone "$"
// gives an empty amount, which is left to the caller.
std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view text, Lang lang) noexcept {
  if (text.empty()) return std::nullopt;
  if (lang == Lang::Pt && text.starts_with(real_symbol)) return std::pair{Currency{Currency::Real}, text.substr(2)};
  for (const auto& s : symbols)
    if (text.starts_with(s.text)) return std::pair{s.kind, text.substr(s.text.size())};
  for (const auto& s : symbols)
    if (text.ends_with(s.text)) return std::pair{s.kind, text.substr(0, text.size() - s.text.size())};
  return std::nullopt;
}

std::string with_name(std::string_view text, std::string_view name, Lang lang) {
  std::string out(text);
  bool takes_de = false;
  // "de" is used when the text ends with a listed scale word. In French it becomes "d'" before a
  // vowel or 'é': "5 millions d'euros" but "5 millions de dollars".
  for (auto w : de_words[lang.index()]) takes_de = takes_de || text.ends_with(w);
  if (!takes_de) {
    out.push_back(' ');
  } else if (lang == Lang::Fr && (name.starts_with('a') || name.starts_with('e') || name.starts_with('i') ||
                                  name.starts_with('o') || name.starts_with('u') || name.starts_with("\u00e9"))) {
    out.append(" d'");
  } else {
    out.append(" de ");
  }
  out.append(name);
  return out;
}

std::optional<std::string> with_scale(std::string_view amount, std::string_view scale_word, Currency kind,
                                      Lang lang) {
  auto spoken = numbers::number_words(amount, lang);
  // A scale reading is refused when number_words reports any suffix on the amount.
  if (!spoken || !spoken->suffix.empty()) return std::nullopt;
  std::string text = std::move(spoken->text);
  text.push_back(' ');
  text.append(scale_word);
  // The plural whatever the amount: "1 million dollars".
  return with_name(text, kind.name(lang).second, lang);
}

std::optional<std::string> currency(std::string_view word, Lang lang) {
  auto [stem, trailing] = split_suffix(word);

  // -$5 is read as $-5 ("minus 5 dollars"). The new text begins with the
  // symbol, so this recurses at most once.
  if (stem.size() > 1 && stem[0] == '-') {
    if (auto symbol = leading_symbol(stem.substr(1), lang)) {
      std::string moved(*symbol);
      moved.push_back('-');
      moved.append(stem.substr(1 + symbol->size()));
      moved.append(trailing);
      return currency(moved, lang);
    }
  }

  auto split = split_symbol(stem, lang);
  if (!split) return std::nullopt;
  auto [kind, amount] = *split;

  // "$5m" gives amount "5m", and the "m" row reads it as "5 million dollars". A failed scale
  // reading ends the pass instead of falling through to the cents or plain readings.
  if (lang == Lang::En) {
    for (const auto& s : scale_suffixes) {
      // The digit test keeps words such as "$gem" from being read as "ge" million.
      if (amount.size() > s.suffix.size() && amount.ends_with(s.suffix) &&
          is_digit(amount[amount.size() - s.suffix.size() - 1])) {
        auto text = with_scale(amount.substr(0, amount.size() - s.suffix.size()), s.word, kind, lang);
        if (!text) return std::nullopt;
        return *text + std::string(trailing);
      }
    }
  }

  // The cents form is tried first; when the amount does not have that shape, it is read as a plain
  // number below.
  if (auto text = with_cents(amount, kind, lang)) return *text + std::string(trailing);

  auto spoken = numbers::number_words(amount, lang);
  if (!spoken) return std::nullopt;
  // Only 1¢ takes the singular: "$1" stays "1 dollars".
  auto [singular, plural] = kind.name(lang);
  std::string_view name = kind == Currency::Cent && amount == "1" ? singular : plural;
  // A suffix inside the amount (5.€) is dropped; the word's own suffix is kept.
  return with_name(spoken->text, name, lang) + std::string(trailing);
}

std::optional<MultiHit> scaled(Words words, Lang lang) {
  // The second word loses its trailing punctuation before the test. The first word goes to
  // split_symbol whole, so it must be just the symbol and the amount.
  if (words.size() < 2) return std::nullopt;
  auto [stem, trailing] = split_suffix(words[1]);
  auto split = split_symbol(words[0], lang);
  if (!split) return std::nullopt;
  auto [kind, amount] = *split;

  std::string_view scale = stem;
  if (lang == Lang::Pt) {
    for (const auto& s : pt_short_scales)
      if (stem == s.short_form) scale = amount == "1" ? s.singular : s.plural;
  }
  // The scale word must appear exactly in the language's list.
  if (!contains(scale_words[lang.index()], scale)) return std::nullopt;

  auto text = with_scale(amount, scale, kind, lang);
  if (!text) return std::nullopt;
  text->append(trailing);
  return MultiHit{std::move(*text), 2};
}

}  // namespace vtts::preprocess::rewrite::currency
