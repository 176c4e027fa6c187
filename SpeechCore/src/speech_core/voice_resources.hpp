#pragma once
// Ties catalogue voice names to the engine's voice names: a model folder names
// a voice file either by the voice's key or by its plain name.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace speech_core {

// "voice-" and the 64 lower-case hexadecimal digits of the SHA-256 of the
// name's UTF-8 bytes in normalisation form C.
std::string voiceKey(std::string_view name);

struct VoiceResources {
  VoiceResources() = delete;

  // The first entry of available equal to the name's key, else the first equal
  // to the name itself, else nothing. Equality is canonical equivalence; the
  // result is the list's own entry.
  static std::optional<std::string> resolve(std::string_view name,
                                            std::span<const std::string> available);
};

}  // namespace speech_core
