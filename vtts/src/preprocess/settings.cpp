/*
 * Parses and applies the normalisation settings given as user strings. Every parser first trims
 * White_Space and lower-cases through `trimmed_lower`, then matches against a fixed table. `codes`
 * is indexed by the Lang value and `rule_names` by the Rule bit, so both must follow their enum's
 * order. `Normalize::from_str` checks for off/none before it hands the text to `Lang::from_str`,
 * and it attaches the default rule mask. `apply` and `language_warning` do nothing when no
 * language is set.
 */
#include "preprocess/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.hpp"
#include "preprocess/normalize.hpp"

namespace vtts::preprocess {
namespace {

// Indexed by Lang::Value, so the order must stay en, fr, de, es, pt.
constexpr std::array<std::string_view, Lang::count> codes = {"en", "fr", "de", "es", "pt"};

std::string trimmed_lower(std::string_view text) {
  return base::unicode::to_lower(base::unicode::trim(text));
}

}  // namespace

std::string_view Lang::code() const noexcept { return codes[value_]; }

Result<Lang> Lang::from_str(std::string_view text) {
  std::string code = trimmed_lower(text);
  for (Lang lang : all_langs)
    if (code == lang.code()) return lang;
  // Quotes the text as given, untrimmed, so " PT-BR " appears with its spaces.
  return std::unexpected(Error::invalid_argument(fmt::format(
      "unsupported language code: {}; expected en, fr, de, es, pt, or none to skip normalization", text)));
}

Result<Normalize> Normalize::from_str(std::string_view text) {
  std::string code = trimmed_lower(text);
  if (code == "off" || code == "none") return Normalize::off();
  // The code passed here is already trimmed and lower-cased, so an error from this path quotes
  // "pt-br" rather than " PT-BR ".
  auto lang = Lang::from_str(code);
  if (!lang) return std::unexpected(std::move(lang.error()));
  return Normalize{rewrite::Rules::defaults(), *lang};
}

std::string_view Normalize::apply(std::string_view text, std::string& storage) const {
  // With normalisation off, the result is a view of `text` itself and `storage` is left untouched.
  if (!lang) return text;
  storage = normalize_text(text, *lang, rules);
  return storage;
}

std::optional<std::string> Normalize::language_warning(std::span<const std::string> model_langs) const {
  // An empty model language list means there is nothing to check against. The comparison below is
  // exact, so a model listing "FR" still warns for fr.
  if (!lang || model_langs.empty()) return std::nullopt;
  for (const auto& l : model_langs)
    if (l == lang->code()) return std::nullopt;
  return fmt::format("text is normalized as {}, but the model was trained for {}", lang->code(),
                     fmt::join(model_langs, ", "));
}

}  // namespace vtts::preprocess

namespace vtts::preprocess::rewrite {
namespace {

// Position i names bit i of the Rule enum; both `name()` and `from_str` rely on this order.
constexpr std::array<std::string_view, rule_count> rule_names = {
    "numbers", "currency", "dashed-digits", "emails", "urls",
    "abbreviations", "elongations", "phones", "times", "dates",
};

}  // namespace

std::string_view name(Rule rule) noexcept { return rule_names[static_cast<uint8_t>(rule)]; }

Result<Rules> Rules::from_str(std::string_view text) {
  std::string lowered = trimmed_lower(text);
  // These keywords count only as the whole input; in a list such as "all,numbers" the piece "all"
  // matches no rule name and fails.
  if (lowered == "all") return Rules::all();
  if (lowered == "off" || lowered == "none") return Rules::none();
  if (lowered == "default") return Rules::defaults();

  // For "numbers, urls", the pieces "numbers" and " urls" (trimmed) set bits 0 and 4, giving 0x11.
  // A repeated name sets the same bit again. An empty piece, from "", ",," or a trailing comma,
  // matches no name and fails.
  uint32_t bits = 0;
  std::string_view rest = lowered;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::string_view name_part = base::unicode::trim(piece);
    bool matched = false;
    for (std::size_t i = 0; i < rule_count; ++i) {
      if (name_part == rule_names[i]) {
        bits |= uint32_t{1} << i;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Quotes the piece before trimming, so "numbers, bogus ,urls" reports " bogus ".
      return std::unexpected(Error::invalid_argument(
          fmt::format("unknown rewrite rule: {}; expected default, all, none, or any of: {}", piece,
                      fmt::join(rule_names, ", "))));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return Rules(bits);
}

}  // namespace vtts::preprocess::rewrite
