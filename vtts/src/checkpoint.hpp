#pragma once
// Checkpoint location: from the text a caller names a model by to what a
// synthesizer is built from.
//
// A checkpoint is a folder holding config.json, an optional tokenizer.json,
// one weights file (model.safetensors, model.q8.gguf or model.q4k.gguf, or a
// relative path the caller names) and voice embedding files in `voices`,
// `embeddings` and default-voice.safetensors. A model hub reference
// ("hf://owner/name[@revision]") is recognised and refused: this build has no
// hub access.
//
//   auto ck = Checkpoint::locate("models/en", {.quant = Quant::Q8_0});
//   SynthBuilder b;  b.config = ck->config;  b.weights = ck->weights;  ...
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hub.hpp"
#include "loader/voice_folders.hpp"
#include "synth/quant.hpp"
#include "tts_model/config.hpp"

namespace vtts::synth {
class Synth;
}

namespace vtts::checkpoint {

struct CheckpointOptions {
  // A weights file relative to the checkpoint folder, instead of the
  // standard names.
  std::optional<std::string_view> weights;
  synth::Quant quant = synth::Quant::F32;
};

// Registers one voice file with a synthesizer (its add_voice_file).
using AddVoiceFile = std::function<Result<void>(std::string_view name, const std::filesystem::path& path)>;

struct Checkpoint {
  tts_model::TTSConfig config;
  std::filesystem::path weights;  // the canonical root joined with a relative name
  std::optional<std::filesystem::path> tokenizer;  // root/tokenizer.json when it is a regular file
  std::vector<loader::VoiceEntry> voices;          // sorted by name bytes
  synth::Quant quant = synth::Quant::F32;          // as requested

  // `model` is a checkpoint folder, a configuration file (of any name) inside
  // one, or a hub reference. Without options.weights the weights are the
  // first regular file of: for q8_0 model.q8.gguf, model.safetensors; for
  // q4k model.q4k.gguf, model.safetensors; otherwise model.safetensors,
  // model.q8.gguf.
  //   - hub reference: Unsupported "cannot download hf://...: ..."
  //     (a malformed one: hub's InvalidArgument);
  //   - no such path: NotFound "no checkpoint at ...", with a hint for a
  //     text shaped like "owner/name";
  //   - configuration unreadable: NotFound (missing) or Io; unparsable: InvalidData;
  //   - weights: InvalidData for a path that is not relative and inside,
  //     NotFound when the file or every candidate is missing.
  [[nodiscard]] static Result<Checkpoint> locate(std::string_view model, const CheckpointOptions& options);

  // Adds every voice in order; a voice the synthesizer refuses is skipped
  // with a warning (target vtts::checkpoint, fields `voice` and `error`).
  void register_voices(const AddVoiceFile& add_voice_file) const;
  // The same with the synthesizer's add_voice_file.
  void register_voices(synth::Synth& synth) const;
};

// The single model text for the older pair of options (a model that may be
// a bare hub repository ID, plus a revision): "owner/name" with revision
// "main" becomes "hf://owner/name@main"; local paths, ".json" names and hub
// references come back unchanged and refuse a separate revision
// (InvalidArgument).
[[nodiscard]] Result<std::string> legacy_source(std::string_view model, std::optional<std::string_view> revision);

// `path` when it is a regular file (links followed), else NotFound
// "checkpoint file is missing: \"path\"".
[[nodiscard]] Result<std::filesystem::path> required_file(const std::filesystem::path& path);

// Succeeds for a relative path that stays inside its base folder
// (loader::is_path_inside), else InvalidData
// "weights path '...' must be relative to the checkpoint root".
[[nodiscard]] Result<void> validate_relative_path(std::string_view path);

}  // namespace vtts::checkpoint

namespace vtts::hub {

// Fetching a checkpoint from the hub: always Unsupported in this build.
[[nodiscard]] Result<checkpoint::Checkpoint> resolve(const HubSource& source);

}  // namespace vtts::hub
