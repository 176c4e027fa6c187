#pragma once
// The data of character normalisation: per-language words (one table per
// concern, columns en, fr, de, es, pt in Lang order) and the character lists
// of the character pass. Code walks these tables; nothing else names the words.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "preprocess/settings.hpp"

namespace vtts::preprocess::tables {

using PerLang = std::array<std::string_view, Lang::count>;

// "N°5", "n.° 3", "nº 7".
inline constexpr PerLang number_sign = {"number", "numéro", "Nummer", "número", "número"};
inline constexpr PerLang plus_minus = {"plus or minus", "plus ou moins", "plus minus", "más o menos",
                                       "mais ou menos"};
inline constexpr PerLang heart = {"love", "aime", "liebe", "amo", "amo"};
// "~5"
inline constexpr PerLang tilde_before_digit = {"about", "environ", "etwa", "aproximadamente",
                                               "aproximadamente"};
// "*5" at the start of a word
inline constexpr PerLang asterisk_before_digit = {"star", "étoile", "Stern", "asterisco", "asterisco"};
inline constexpr PerLang degrees_plural = {"degrees", "degrés", "Grad", "grados", "graus"};
inline constexpr PerLang degrees_singular = {"degree", "degré", "Grad", "grado", "grau"};

// "x²", "x³"; German has no word for either and always says "hoch {}".
inline constexpr std::array<std::optional<std::string_view>, Lang::count> power_2 = {
    "squared", "au carré", std::nullopt, "al cuadrado", "ao quadrado"};
inline constexpr std::array<std::optional<std::string_view>, Lang::count> power_3 = {
    "cubed", "au cube", std::nullopt, "al cubo", "ao cubo"};
// {} is the exponent as written, "-3" for "⁻³".
inline constexpr PerLang power_other = {"to the power of {}", "puissance {}", "hoch {}", "elevado a {}",
                                        "elevado a {}"};

struct MathSign {
  char32_t c;
  PerLang words;
};

// The signs Lang::symbol reads aloud.
inline constexpr std::array<MathSign, 10> math_signs = {{
    {U'\u00D7', {"times", "fois", "mal", "por", "vezes"}},
    {U'\u00F7', {"divided by", "divisé par", "geteilt durch", "dividido entre", "dividido por"}},
    {U'\u2264',
     {"less than or equal to", "inférieur ou égal à", "kleiner oder gleich", "menor o igual que",
      "menor ou igual a"}},
    {U'\u2265',
     {"greater than or equal to", "supérieur ou égal à", "größer oder gleich", "mayor o igual que",
      "maior ou igual a"}},
    {U'\u2260', {"is not equal to", "différent de", "ungleich", "distinto de", "diferente de"}},
    {U'\u2248', {"approximately", "environ", "ungefähr", "aproximadamente", "aproximadamente"}},
    {U'\u221A', {"square root of", "racine carrée de", "Wurzel aus", "raíz cuadrada de", "raiz quadrada de"}},
    {U'\u221E', {"infinity", "infini", "unendlich", "infinito", "infinito"}},
    {U'\u2030', {"per mille", "pour mille", "Promille", "por mil", "por mil"}},
    {U'\u2211', {"sigma", "sigma", "Sigma", "sigma", "sigma"}},
}};

// Star ratings: the first {} is the filled count ("3", "3.5"), the second the total.
// No singular form: "★" reads "1 stars".
inline constexpr PerLang stars_filled_only = {"{} stars", "{} étoiles", "{} Sterne", "{} estrellas",
                                              "{} estrelas"};
inline constexpr PerLang stars_with_empty = {"{} out of {} stars", "{} étoiles sur {}", "{} von {} Sternen",
                                             "{} de {} estrellas", "{} de {} estrelas"};
// Decimal separator of a half star: "3.5 stars", "2,5 étoiles".
inline constexpr PerLang half_star = {".5", ",5", ",5", ",5", ",5"};

// By letter, alpha first; final sigma shares "sigma".
inline constexpr std::array<std::string_view, 24> greek_names = {
    "alpha", "beta",    "gamma", "delta", "epsilon", "zeta", "eta",     "theta",
    "iota",  "kappa",   "lambda", "mu",   "nu",      "xi",   "omicron", "pi",
    "rho",   "sigma",   "tau",   "upsilon", "phi",   "chi",  "psi",     "omega"};

// Unit abbreviations (case-sensitive) that keep their slash: "km/h" is not "km h".
inline constexpr std::array<std::string_view, 30> units = {
    "km", "kg",  "mg",  "ml",  "mL",  "dL",  "mol", "kJ", "kW", "kWh", "Hz",  "min", "hr", "hrs", "sec",
    "ft", "lb",  "lbs", "oz",  "mi",  "mph", "kph", "yd", "cm", "mm",  "yr",  "wk",  "mo", "kcal", "rpm"};

// Typographic quotes and dashes folded to ASCII.
inline constexpr std::array<char32_t, 18> to_double_quote = {
    0x00AB, 0x00BB, 0x201C, 0x201D, 0x201E, 0x201F, 0x2033, 0x2036, 0x2039,
    0x203A, 0x275D, 0x275E, 0x2760, 0x2E42, 0x301D, 0x301E, 0x301F, 0xFF02};
inline constexpr std::array<char32_t, 15> to_apostrophe = {0x0060, 0x00B4, 0x02B9, 0x02BB, 0x02BC,
                                                           0x2018, 0x2019, 0x201A, 0x201B, 0x2032,
                                                           0x2035, 0x275B, 0x275C, 0x275F, 0xFF07};
// U+2013 and U+2014 are not here: they separate words (see word_breaks).
inline constexpr std::array<char32_t, 4> to_hyphen = {0x2010, 0x2011, 0x2012, 0x2015};

struct Plain {
  char32_t c;
  char32_t plain;
};

// Subscripts read as the plain character (U+2094, schwa, has no plain form).
inline constexpr std::array<Plain, 26> subscripts = {{
    {0x2080, U'0'}, {0x2081, U'1'}, {0x2082, U'2'}, {0x2083, U'3'}, {0x2084, U'4'}, {0x2085, U'5'},
    {0x2086, U'6'}, {0x2087, U'7'}, {0x2088, U'8'}, {0x2089, U'9'}, {0x208A, U'+'}, {0x208B, U'-'},
    {0x2090, U'a'}, {0x2091, U'e'}, {0x2092, U'o'}, {0x2093, U'x'}, {0x2095, U'h'}, {0x2096, U'k'},
    {0x2097, U'l'}, {0x2098, U'm'}, {0x2099, U'n'}, {0x209A, U'p'}, {0x209B, U's'}, {0x209C, U't'},
    {0x1D62, U'i'}, {0x2C7C, U'j'},
}};

// Superscripts that start a power: "x²", "10⁻³".
inline constexpr std::array<Plain, 13> superscripts = {{
    {0x2070, U'0'}, {0x00B9, U'1'}, {0x00B2, U'2'}, {0x00B3, U'3'}, {0x2074, U'4'},
    {0x2075, U'5'}, {0x2076, U'6'}, {0x2077, U'7'}, {0x2078, U'8'}, {0x2079, U'9'},
    {0x207A, U'+'}, {0x207B, U'-'}, {0x207F, U'n'},
}};

// Bullets, arrows, long dashes, brackets and the middle dot: a word break.
inline constexpr std::array<char32_t, 15> word_breaks = {0x25E6, 0x279C, 0x27A1, 0x2013, 0x2014,
                                                         0x2022, 0x2023, 0x2190, 0x2191, 0x2192,
                                                         0x2193, U'[',   U']',   U'{',   U'}'};
inline constexpr char32_t middle_dot = 0x00B7;

// $ ¢ £ ¥ €: join a trailing sign to its amount ("5 €" -> "5€").
inline constexpr std::array<char32_t, 5> currency_signs = {U'$', 0x00A2, 0x00A3, 0x00A5, 0x20AC};

// Pictographs and controls that become a space.
struct Range {
  char32_t first, last;
};
inline constexpr std::array<Range, 7> spacing_ranges = {{
    {0x2600, 0x27BF},   // miscellaneous symbols and dingbats
    {0x2B00, 0x2BFF},   // miscellaneous symbols and arrows
    {0x1F000, 0x1FAFF}, // emoji
    {0x200D, 0x200D},   // zero-width joiner
    {0xFE0F, 0xFE0F},   // emoji presentation selector
    {0x0000, 0x001F},   // C0 controls
    {0x007F, 0x009F},   // DEL and C1 controls
}};

// One pair of the accent table: a letter none of the five languages writes, and its base letter.
struct AccentPair {
  char32_t accented;
  char base;
};

// All pairs, sorted by code point (generated; see accent_table.inc).
std::span<const AccentPair> accent_pairs() noexcept;

template <std::size_t N>
constexpr bool contains(const std::array<char32_t, N>& list, char32_t c) noexcept {
  for (char32_t x : list)
    if (x == c) return true;
  return false;
}

template <std::size_t N>
constexpr std::optional<char32_t> plain_of(const std::array<Plain, N>& list, char32_t c) noexcept {
  for (const Plain& p : list)
    if (p.c == c) return p.plain;
  return std::nullopt;
}

}  // namespace vtts::preprocess::tables
