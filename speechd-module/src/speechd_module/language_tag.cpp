/*
 * Splits language tags into lower-case subtags and counts how many leading subtags of a request a
 * voice tag shares. It also recognises the C and POSIX locale names, and renders client values for
 * the log as quoted, escaped, length-capped text. The functions share no state: languageMatch
 * builds on subtags, and isNoLanguage on lower.
 */
#include "speechd_module/language_tag.hpp"

#include <string>
#include <vector>

namespace speechd_module {

namespace {

std::vector<std::string> subtags(std::string_view tag) {
  // Starts with one empty subtag so the first character has a back() to append to; an empty tag or
  // two separators in a row leave empty subtags.
  std::vector<std::string> out(1);
  for (const char c : tag) {
    if (c == '-' || c == '_') {
      out.emplace_back();
    } else {
      // Adding 32 lowers only ASCII A to Z; every other byte, including non-ASCII, passes
      // unchanged.
      out.back() += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace

std::size_t languageMatch(std::string_view requested, std::string_view voiceTag) {
  if (requested.empty() || voiceTag.empty()) return 0;
  const auto want = subtags(requested);
  const auto have = subtags(voiceTag);
  // Longest prefix first, so the first match is the most specific: "zh-Hant-TW" against "zh-Hant"
  // skips n=3 (the voice has two subtags), then matches "zh", "hant" and returns 2.
  for (std::size_t n = want.size(); n > 0; --n) {
    if (n > 1 && want[n - 1].size() == 1) continue;  // a singleton never ends a range
    if (n > have.size()) continue;
    bool isPrefix = true;
    for (std::size_t i = 0; i < n && isPrefix; ++i) isPrefix = want[i] == have[i];
    if (isPrefix) return n;
  }
  return 0;
}

bool isNoLanguage(std::string_view requested) {
  // A locale name's character set and modifier say nothing of its language.
  const auto name = lower(requested.substr(0, requested.find_first_of(".@")));
  return name == "c" || name == "posix";
}

std::string quotedForLog(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Only the first kLogValueBytesMax bytes are read, so a huge value costs bounded work.
  for (const char c : value.substr(0, kLogValueBytesMax)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7e) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (value.size() > kLogValueBytesMax) out += "…";
  out += '"';
  return out;
}

}  // namespace speechd_module
