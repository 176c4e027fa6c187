/*
 * Matches a voice name against a list of file names. Strings are compared in NFC form through ICU,
 * and keys are built from the SHA-256 of the normalised name.
 */
#include "speech_core/voice_resources.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/digest.hpp"

namespace speech_core {
namespace {

// Invalid UTF-8 reads as U+FFFD.
std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // If ICU cannot supply or apply the normaliser, the text is compared as given.
  if (U_FAILURE(status)) return std::string(text);
  const auto source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const auto composed = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace

std::string voiceKey(std::string_view name) {
  return "voice-" + platform::digest::sha256_hex(nfc(name));
}

std::optional<std::string> VoiceResources::resolve(std::string_view name,
                                                   std::span<const std::string> available) {
  // The key pass covers the whole list first, so a key entry wins over an earlier plain-name
  // entry.
  const std::string key = voiceKey(name);
  for (const auto& entry : available) {
    if (nfc(entry) == key) return entry;
  }
  const std::string composed = nfc(name);
  for (const auto& entry : available) {
    if (nfc(entry) == composed) return entry;
  }
  return std::nullopt;
}

}  // namespace speech_core
