#pragma once
// Which voice speaks a requested language. Language tags are compared by the
// lookup of RFC 4647 (the request shortened subtag by subtag), extended to
// region-specific voices: a shortened request finds a voice whose tag it
// starts, so a regional tag the server passes on ("fr-ca", "pt_BR") finds a
// voice of its language ("fr-FR", "pt-PT"), which plain lookup, wanting a
// voice tagged "fr" or "pt", would not.
#include <cstddef>
#include <string>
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

// Whether the server's language names no language: the server sends "c" for
// a client in the C or POSIX locale (whatever its character set), which asks
// for the default voice, not for a language without one. "C", "POSIX",
// "C.UTF-8" and "posix@euro" count too.
bool isNoLanguage(std::string_view requested);

// A client's value as the log shows it: in double quotes, its first
// kLogValueBytesMax bytes with '"' and '\' escaped and every byte outside
// printable ASCII as \xNN, then "…" when the value was longer. A language tag
// is printable ASCII: anything else is shown, never passed on to the log.
inline constexpr std::size_t kLogValueBytesMax = 64;
std::string quotedForLog(std::string_view value);

}  // namespace speechd_module
