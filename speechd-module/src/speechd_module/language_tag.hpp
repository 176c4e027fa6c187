#pragma once
// Which voice speaks a requested language: language tags compared by the
// lookup of RFC 4647, so a regional tag the server passes on ("fr-ca",
// "pt_BR") finds a voice of its language.
#include <cstddef>
#include <string_view>

namespace speechd_module {

// How many subtags of `requested` a voice's tag answers, 0 for none. The
// request is tried whole, then shortened by its last subtag (and a single
// letter left before it, which only introduces what followed), until its
// subtags are the first subtags of the voice's tag. Subtags compare whole and
// without regard to case; "_" separates them as "-" does.
//   requested "fr-CA", voice "fr-FR" -> 1 ("fr" starts "fr-FR")
//   requested "fr-CA", voice "fr-CA" -> 2
//   requested "f" or "fra", voice "fr-FR" -> 0
std::size_t languageMatch(std::string_view requested, std::string_view voiceTag);

}  // namespace speechd_module
