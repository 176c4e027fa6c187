/*
 * Builds the voice catalogue and the identifiers derived from it. voiceCatalog loads voices.json
 * once, from the share folder beside the executable's folder. loadVoiceCatalog reads the file,
 * decodes it through decodeVoiceDefinitions and orders the voices by the NFC forms of locale, then
 * name. Each VoiceDefinition yields a percent-encoded identifier and a JSON form. The std::hash
 * specialisation combines both fields so definitions can key unordered containers.
 */
#include "voice_catalog/voice_catalog.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"
#include "platform/app_group.hpp"

namespace voice_catalog {
namespace {

bool keepsUnencoded(char32_t c) {
  // Letters, marks and numbers: general categories L*, M*, N*.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string nfc(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // On any ICU failure the input comes back unchanged, so that string is then compared by its raw
  // bytes.
  if (U_FAILURE(status)) return s;
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(s);
  const icu::UnicodeString out = normalizer->normalize(in, status);
  if (U_FAILURE(status)) return s;
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::filesystem::path resourceFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result turns the catalogue path into plain voices.json, relative to the working
  // directory; otherwise /opt/x/bin/app gives /opt/x/share/velmur.
  if (ec) return {};
  return exe.parent_path().parent_path() / "share" / "velmur";
}

}  // namespace

std::string VoiceDefinition::id() const {
  std::string out(kVoiceIdentifierPrefix);
  for (auto [c, offset, length] : base::utf8::chars(name)) {
    // A malformed byte run is recognised by its decoded valid length differing from the run's
    // length, and it is escaped instead of copied.
    const bool valid = base::utf8::valid_length(name, offset) == length;
    if (valid && keepsUnencoded(c)) {
      out.append(name, offset, length);
      continue;
    }
    // Each UTF-8 byte becomes %XX in upper-case hex, so a space gives %20 and a four-byte emoji
    // gives four escapes.
    for (std::size_t i = 0; i < length; ++i) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(name[offset + i]));
    }
  }
  return out;
}

std::string VoiceDefinition::toJson() const {
  // ordered_json keeps insertion order, so name always prints before locale.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["locale"] = locale;
  return j.dump();
}

std::optional<std::vector<VoiceDefinition>> decodeVoiceDefinitions(std::string_view json) {
  // Without exceptions, malformed text parses to a discarded value, which is not an array, so bad
  // syntax also returns nullopt.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<VoiceDefinition> voices;
  voices.reserve(doc.size());
  for (const auto& entry : doc) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    const auto locale = entry.find("locale");
    if (name == entry.end() || locale == entry.end() || !name->is_string() ||
        !locale->is_string()) {
      return std::nullopt;
    }
    voices.push_back({name->get<std::string>(), locale->get<std::string>()});
  }
  return voices;
}

std::vector<VoiceDefinition> loadVoiceCatalog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto voices = decodeVoiceDefinitions(text.str());
  if (!voices) return {};
  // UTF-8 byte order is code-point order; compare the NFC forms.
  struct Keyed {
    std::string locale, name;
    VoiceDefinition voice;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(voices->size());
  // Keys are normalised once per voice rather than inside the comparator, and the unnormalised
  // definitions are moved into the result untouched.
  for (auto& v : *voices) keyed.push_back({nfc(v.locale), nfc(v.name), std::move(v)});
  // The stable sort leaves voices with equal (locale, name) keys in the order the file lists them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.locale, a.name) < std::tie(b.locale, b.name);
  });
  std::vector<VoiceDefinition> sorted;
  sorted.reserve(keyed.size());
  for (auto& k : keyed) sorted.push_back(std::move(k.voice));
  return sorted;
}

const std::vector<VoiceDefinition>& voiceCatalog() {
  // The function-local static initialises once even under concurrent first calls, so a failed load
  // stays empty for the rest of the process.
  static const std::vector<VoiceDefinition> catalog =
      loadVoiceCatalog(resourceFolder() / "voices.json");
  return catalog;
}

std::filesystem::path sharedVoiceFolder() {
  auto container = platform::app_group::containerFolder(kAppGroupIdentifier);
  if (!container) {
    throw DomainError("VelmurMac", 1, "The shared voice folder is unavailable.");
  }
  // The empty last component adds a trailing separator, so the result ends in Models/.
  return *container / "Models" / "";
}

}  // namespace voice_catalog

std::size_t std::hash<voice_catalog::VoiceDefinition>::operator()(
    const voice_catalog::VoiceDefinition& v) const noexcept {
  const std::size_t h = std::hash<std::string>{}(v.name);
  // The shifted copies of the name hash make swapping name and locale usually change the result.
  return h ^ (std::hash<std::string>{}(v.locale) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
