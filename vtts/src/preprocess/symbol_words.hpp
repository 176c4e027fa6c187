#pragma once
// Spoken names of the characters @ + = : / - . _ in each language, shared by
// character normalisation and the number, dashed-digit, telephone, web-address
// and e-mail passes.
#include <array>
#include <optional>
#include <string_view>

#include "preprocess/settings.hpp"

namespace vtts::preprocess {

inline constexpr std::string_view symbol_word_chars = "@+=:/-._";

// Rows in the order of symbol_word_chars; columns en, fr, de, es, pt.
inline constexpr std::array<std::array<std::string_view, Lang::count>, 8> symbol_word_table = {{
    {"at", "arobaze", "ät", "arroba", "arroba"},                           // @
    {"plus", "plus", "Plus", "mas", "mais"},                               // +
    {"equals", "égal", "Gleich", "igual", "igual"},                        // =
    {"colon", "deux-points", "Doppelpunkt", "dos-puntos", "dois-pontos"},  // :
    {"slash", "slash", "Slash", "slash", "slash"},                         // /
    {"dash", "tiret", "Bindestrich", "guion", "hifen"},                    // -
    {"dot", "point", "Punkt", "punto", "ponto"},                           // .
    {"underscore", "underscore", "Unterstrich", "guion bajo", "underscore"},  // _
}};

// The spoken name of one of @ + = : / - . _ in `lang`; nothing for any other character.
constexpr std::optional<std::string_view> symbol_word(Lang lang, char c) noexcept {
  std::size_t i = symbol_word_chars.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return symbol_word_table[i][lang.index()];
}

}  // namespace vtts::preprocess
