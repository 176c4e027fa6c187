#pragma once
// Voice catalogs: `voices.jsonl`, one voice per line, that a synthesizer takes
// on when it is asked for one, without registering them all in advance.
//
//   {"name": "José", "filename": "voices/jose.safetensors", "voice_id": "es-1",
//    "language": "es", "description": "calm, low"}
//
// Voices are found by name with case and accents ignored ("JOSE" finds
// "José") or by their exact voice_id. The file is read once: later edits are
// not seen, but a failed read is tried again on the next call.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "hub.hpp"

namespace vtts::synth {
class Synth;
}

namespace vtts::voice_catalog {

// One line of a catalog.
struct CatalogVoice {
  std::string name;      // also the name under which a synthesizer registers it
  std::string filename;  // relative to the catalog's folder; checked when resolved
  std::optional<std::string> voice_id;
  std::optional<std::string> language;     // for callers; not read here
  std::optional<std::string> description;  // for callers; not read here

  friend bool operator==(const CatalogVoice&, const CatalogVoice&) = default;
};

// A catalog file on this machine.
struct LocalSource {
  std::filesystem::path file;
};
using CatalogSource = std::variant<LocalSource, hub::HubSource>;

class VoiceCatalog {
 public:
  // "hf://owner/name[@revision]" is a hub catalog (a malformed one is
  // InvalidArgument); a folder means its voices.jsonl; any other text is the
  // catalog file itself, which need not exist yet. Reads nothing.
  [[nodiscard]] static Result<VoiceCatalog> create(std::string_view source);

  // The voices in file order, loaded by the first successful call. Failures:
  // NotFound "no voice catalog at {path}", Io for other read failures (text
  // that is not UTF-8 included), InvalidData "{path}:{line}: {fault}" for the
  // first bad line, Unsupported for a hub catalog.
  [[nodiscard]] Result<std::span<const CatalogVoice>> voices() const;

  // The first voice, in file order, whose name folds to fold(query) or whose
  // voice_id equals query exactly; null when none does.
  [[nodiscard]] Result<const CatalogVoice*> find(std::string_view query) const;

  // Where the voice's embedding file is (not checked to exist); a filename
  // that would leave the catalog's folder is InvalidData.
  [[nodiscard]] Result<std::filesystem::path> fetch(const CatalogVoice& voice) const;

  // The name under which `synth` answers for `name`: a registered voice of
  // that exact name, else the first registered name that folds alike, else
  // the catalog voice it finds, registered from its file unless registered
  // already, else `name` unchanged (the synthesizer then reports the unknown
  // voice). A catalog that cannot be read is NotFound "no voice '{}': the
  // model has {}, and the voice catalog could not be read: {}". `synth` is
  // changed only by a successful registration. (`register` is a keyword.)
  [[nodiscard]] Result<std::string> register_voice(synth::Synth& synth, std::string_view name) const;

  const CatalogSource& source() const noexcept { return source_; }

 private:
  // The once-only voice list: readers after publication take no lock.
  struct Cell {
    std::atomic<const std::vector<CatalogVoice>*> published{nullptr};
    std::mutex publishing;
    std::unique_ptr<const std::vector<CatalogVoice>> owned;
  };

  explicit VoiceCatalog(CatalogSource source) : source_(std::move(source)), cell_(std::make_unique<Cell>()) {}

  CatalogSource source_;
  std::unique_ptr<Cell> cell_;
};

// A name in the form names are matched by: every character replaced by its
// full lower-case mapping, without context (capital sigma always becomes σ,
// U+0130 becomes "i" + U+0307), then accented Latin letters by their base
// letter. Nothing is trimmed; æ, ß, œ and the like stay.
//   fold("JOSÉ") == fold("josé") == fold("Jose") == "jose"
std::string fold(std::string_view text);

// A catalog file's text as voices: the rules of voices(), `path` naming the
// file in messages.
[[nodiscard]] Result<std::vector<CatalogVoice>> parse_catalog(std::string_view text,
                                                              const std::filesystem::path& path);

}  // namespace vtts::voice_catalog
