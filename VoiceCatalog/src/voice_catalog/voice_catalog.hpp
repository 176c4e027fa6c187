#pragma once
// The fixed list of voices the product offers, read once per process from the
// resource voices.json, and the shared voice folder into which the model
// folder is installed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace voice_catalog {

inline constexpr std::string_view kVoiceIdentifierPrefix = "com.tarvo.velmurmac.voice.";
inline constexpr std::string_view kAppGroupIdentifier = "VELMURTEAM.group.com.tarvo.velmurmac";

struct VoiceDefinition {
  std::string name;
  std::string locale;  // such as "en-GB"; "characters" marks English character voices

  // The system voice identifier: the prefix and the name percent-encoded,
  // keeping letters, marks and numbers (a space becomes %20, "-" %2D).
  std::string id() const;

  // {"name": ..., "locale": ...}
  std::string toJson() const;

  friend bool operator==(const VoiceDefinition&, const VoiceDefinition&) = default;
};

// A JSON array of objects with string "name" and "locale" (other keys
// ignored); nothing when any element fails to decode.
std::optional<std::vector<VoiceDefinition>> decodeVoiceDefinitions(std::string_view json);

// Reads, decodes and sorts a catalogue file: by locale, then name (code points
// of the NFC forms), stable. Any failure gives an empty catalogue.
std::vector<VoiceDefinition> loadVoiceCatalog(const std::filesystem::path& file);

// The process's catalogue, loaded on first use (thread-safe) from voices.json
// in the installation's resources: <executable folder>/../share/velmur/.
const std::vector<VoiceDefinition>& voiceCatalog();

// An error of a named domain with a code and a user-facing description.
class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  std::string localizedDescription() const { return what(); }

 private:
  std::string domain_;
  int code_;
};

// <application-group container>/Models, neither created nor tested. Throws
// DomainError("VelmurMac", 1, "The shared voice folder is unavailable.") when
// the container is unavailable.
std::filesystem::path sharedVoiceFolder();

}  // namespace voice_catalog

template <>
struct std::hash<voice_catalog::VoiceDefinition> {
  std::size_t operator()(const voice_catalog::VoiceDefinition& v) const noexcept;
};
