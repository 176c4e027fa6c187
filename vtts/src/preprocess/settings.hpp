#pragma once
// Normalisation settings: the language, the enabled rewrite passes, and the two
// together (or off).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vtts::preprocess {

// One of the five normalisation languages. The value indexes every
// per-language table of the text front end.
class Lang {
 public:
  enum Value : uint8_t { En = 0, Fr = 1, De = 2, Es = 3, Pt = 4 };
  static constexpr std::size_t count = 5;

  constexpr Lang(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design, Lang::En reads well
  constexpr Value value() const noexcept { return value_; }
  constexpr std::size_t index() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: allows switch (lang)

  // "en", "fr", "de", "es", "pt".
  std::string_view code() const noexcept;

  // Trims White_Space, lower-cases, then accepts exactly one of the five codes.
  [[nodiscard]] static Result<Lang> from_str(std::string_view text);

  // The spoken name of a mathematical sign (× ÷ ≤ ...), when it has one.
  std::optional<std::string_view> symbol(char32_t c) const noexcept;
  // The name of a Greek letter without diacritics ("alpha"; "Alpha" in German).
  std::optional<std::string> greek(char32_t c) const;

 private:
  Value value_;
};

inline constexpr std::array<Lang, Lang::count> all_langs = {Lang::En, Lang::Fr, Lang::De, Lang::Es,
                                                             Lang::Pt};

}  // namespace vtts::preprocess

namespace vtts::preprocess::rewrite {

// One word-rewrite pass; the bit order is also the order the passes are tried.
enum class Rule : uint8_t {
  Numbers = 0,
  Currency = 1,
  DashedDigits = 2,
  Emails = 3,
  Urls = 4,
  Abbreviations = 5,
  Elongations = 6,
  Phones = 7,
  Times = 8,
  Dates = 9,
};
inline constexpr std::size_t rule_count = 10;

std::string_view name(Rule rule) noexcept;
constexpr uint32_t mask(Rule rule) noexcept { return uint32_t{1} << static_cast<uint8_t>(rule); }

// The enabled passes as a bit mask (bits 10 to 31 always clear).
class Rules {
 public:
  static constexpr uint32_t default_mask = 0x7F;  // numbers .. elongations
  static constexpr uint32_t all_mask = 0x3FF;

  constexpr Rules() noexcept = default;
  constexpr explicit Rules(uint32_t bits) noexcept : bits_(bits & all_mask) {}
  static constexpr Rules none() noexcept { return Rules(0); }
  static constexpr Rules defaults() noexcept { return Rules(default_mask); }
  static constexpr Rules all() noexcept { return Rules(all_mask); }

  constexpr uint32_t bits() const noexcept { return bits_; }
  constexpr bool has(Rule rule) const noexcept { return (bits_ & mask(rule)) != 0; }
  constexpr bool operator==(const Rules&) const noexcept = default;

  // "all", "off"/"none", "default", or a comma-separated list of rule names.
  [[nodiscard]] static Result<Rules> from_str(std::string_view text);

 private:
  uint32_t bits_ = 0;
};

}  // namespace vtts::preprocess::rewrite

namespace vtts::preprocess {

// Whether and how text is normalised before tokenising.
struct Normalize {
  rewrite::Rules rules;
  std::optional<Lang> lang;  // none: normalisation off, text used unchanged

  static constexpr Normalize off() noexcept { return {}; }
  // "off"/"none" or a language code (which carries the default mask).
  [[nodiscard]] static Result<Normalize> from_str(std::string_view text);

  // The text unchanged (a view of `text`) when off, else normalize_text's result.
  // `storage` receives the normalised text; the returned view points into
  // `text` or `storage`.
  std::string_view apply(std::string_view text, std::string& storage) const;

  // A warning when the language is not among the model's languages.
  std::optional<std::string> language_warning(std::span<const std::string> model_langs) const;

  bool operator==(const Normalize&) const noexcept = default;
};

}  // namespace vtts::preprocess
