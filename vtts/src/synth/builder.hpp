#pragma once
// Everything a CPU synthesizer is made of, gathered by the caller before the
// build: the configuration and weights of a checkpoint, the weight type and
// device, the tokenizer, condition values, voice files to register, the
// normalisation setting and the speech defaults.
//
//   SynthBuilder b;
//   b.config = checkpoint.config;
//   b.weights = checkpoint.weights;
//   b.quant = Quant::Q8_0;
//   b.tokenizer_file = checkpoint.tokenizer;
//   b = std::move(b).tokenizer(std::move(my_tokenizer));  // optional, wins over the file
//
// The options are plain members; only the handed-over tokenizer goes through
// a setter, since replacing it releases the previous one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comp/chain.hpp"
#include "conditioners/conditioners.hpp"
#include "error.hpp"
#include "preprocess/settings.hpp"
#include "synth/quant.hpp"
#include "synth/synth.hpp"
#include "tokenizer.hpp"
#include "tts_model/config.hpp"

namespace vtts::synth {

struct SynthBuilder {
  tts_model::TTSConfig config;
  std::filesystem::path weights;  // safetensors or GGUF
  Quant quant = Quant::F32;
  DeviceKind device = DeviceKind::Auto;
  // Opened when no tokenizer was handed over.
  std::optional<std::filesystem::path> tokenizer_file;
  // (voice name, voice embedding file), registered in this order after the build.
  std::vector<std::pair<std::string, std::filesystem::path>> voice_files;
  conditioners::ConditionValues conditions;  // conditioner name -> value text
  preprocess::Normalize normalize{preprocess::rewrite::Rules::defaults(), preprocess::Lang::En};
  // Replaces the configuration's end-of-speech threshold when set.
  std::optional<float> eos_threshold;

  // The speech defaults.
  std::optional<std::string> voice;
  std::optional<float> cfg_coef;
  uint64_t seed = 42;
  uint64_t max_tokens = 50;
  float temperature = 0.7f;
  std::vector<comp::ModuleConfig> post_chain;

  // Hands over a tokenizer (shared by the model's sessions, so it must be
  // safe to use from several threads); one set earlier is released.
  SynthBuilder tokenizer(std::unique_ptr<Tokenizer> tok) &&;

  // The handed-over tokenizer (taken out: a second call falls back to the
  // file), else tokenizer_file opened (a read or parse failure is a Tensor
  // error), else Unsupported "no tokenizer available: ...".
  [[nodiscard]] Result<std::unique_ptr<Tokenizer>> take_tokenizer();

  // The synthesizer, complete or not at all: warns (target vtts::synth) when
  // the normalisation language is not one the model was trained for, refuses
  // a device or weight type this build cannot run, then build_cpu.
  [[nodiscard]] static Result<Synth> build(SynthBuilder builder);
  // In order: the weights file must be a regular file (NotFound "weights file
  // not found: ..."), the tokenizer, the weights, the model, the speaker
  // encoder (when the weights hold one), the baked-in voices, the
  // conditioners; every tensor must have been read; then set_conditions,
  // the voice files, and the default voice must be registered. The first
  // failure is returned and nothing of the synthesizer survives it.
  [[nodiscard]] static Result<Synth> build_cpu(SynthBuilder builder);

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
};

}  // namespace vtts::synth
