#pragma once
// Synthesizers for tests, over the real speech model of a generated tiny
// checkpoint held in memory, behind a wrapper that counts the voice prompts
// it runs: a test sees when the synthesizer primes and when it reuses a state.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_gen.hpp"
#include "synth/basic_synth.hpp"
#include "synth/session_of.hpp"
#include "synth/synth_ops.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/fake_tokenizers.hpp"

namespace vtts::testing {

struct CountingModel {
  using State = tts_model::TTSState;
  using CodecState = mimi::MimiDecoderState;
  using Inner = synth::ModelTraits<tts_model::TTSModel>;

  std::shared_ptr<const tts_model::TTSModel> inner;
  mutable std::atomic<std::size_t> audio_prompts = 0;     // prompt_audio calls
  mutable std::atomic<std::size_t> no_voice_prompts = 0;  // prompt_no_voice calls

  uint32_t sample_rate() const { return inner->sample_rate(); }
  tensor::Result<CodecState> init_codec_state() const { return Inner::init_codec_state(*inner); }
  const Tokenizer* tokenizer() const { return Inner::tokenizer(*inner); }
  tensor::Result<std::vector<uint32_t>> tokenize(std::string_view t) const { return Inner::tokenize(*inner, t); }
  tensor::Result<void> prompt_text(State& s, std::span<const uint32_t> ids) const {
    return Inner::prompt_text(*inner, s, ids);
  }
  tensor::Result<void> prompt_text_null(State& s) const { return Inner::prompt_text_null(*inner, s); }
  tensor::Result<synth::StepOut> generate_step(State& s, const tensor::Tensor* p, flow_lm::Rng& rng) const {
    return Inner::generate_step(*inner, s, p, rng);
  }
  tensor::Result<synth::StepOut> generate_step_cfg(State& s, State& n, const tensor::Tensor* p, flow_lm::Rng& rng,
                                                   float coef) const {
    return Inner::generate_step_cfg(*inner, s, n, p, rng, coef);
  }
  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latent, CodecState& codec) const {
    return Inner::decode_latent(*inner, latent, codec);
  }
  tensor::Result<State> init_flow_lm_state(uint64_t batch, uint64_t capacity) const {
    return Inner::init_flow_lm_state(*inner, batch, capacity);
  }
  tensor::Result<void> prompt_audio(State& s, const tensor::Tensor& prompt) const {
    ++audio_prompts;
    return Inner::prompt_audio(*inner, s, prompt);
  }
  tensor::Result<void> prompt_no_voice(State& s) const {
    ++no_voice_prompts;
    return Inner::prompt_no_voice(*inner, s);
  }
  bool has_speaker_sink() const { return Inner::has_speaker_sink(*inner); }
  const std::optional<tensor::Tensor>& speaker_proj() const { return Inner::speaker_proj(*inner); }
};

using TestSynth = synth::BasicSynth<CountingModel>;

struct TestSynthOptions {
  checkpoint_gen::CheckpointSpec spec = checkpoint_gen::tiny();
  synth::Defaults defaults{.seed = 7, .max_tokens = 50, .temperature = 0.7f};
  // Lets every chunk run to its frame budget (random weights end speech anywhere).
  float eos_threshold = 1e30f;
  bool with_tokenizer = true;
};

// The parts of a synthesizer over the tiny checkpoint's model (f32, a
// character tokenizer); `model` receives the counting wrapper.
inline std::optional<synth::SynthParts<CountingModel>> test_parts(
    const TestSynthOptions& o = {}, std::shared_ptr<const CountingModel>* model = nullptr) {
  auto ck = in_memory_checkpoint(o.spec);
  if (!ck) return std::nullopt;
  ck->config.eos_threshold = o.eos_threshold;
  std::unique_ptr<Tokenizer> tok;
  if (o.with_tokenizer) tok = std::make_unique<CharTokenizer>();
  auto loaded = tts_model::TTSModel::load(ck->store.root(), std::move(tok), ck->config, {},
                                          weight_type::WeightType::F32);
  if (!loaded) return std::nullopt;
  auto counting = std::make_shared<CountingModel>();
  counting->inner = std::make_shared<const tts_model::TTSModel>(std::move(*loaded));
  if (model) *model = counting;
  auto conds = conditioners::Conditioners::load(ck->store.root().pp("flow_lm.condition_provider.conditioners"),
                                                ck->config);
  if (!conds) return std::nullopt;
  return synth::SynthParts<CountingModel>{
      .model = counting,
      .config = ck->config,
      .defaults = o.defaults,
      .conditioners = std::move(*conds),
      .normalize = preprocess::Normalize::off(),
  };
}

// A synthesizer of test_parts, with no voices.
inline std::unique_ptr<TestSynth> test_synth(const TestSynthOptions& o = {},
                                             std::shared_ptr<const CountingModel>* model = nullptr) {
  auto parts = test_parts(o, model);
  if (!parts) return nullptr;
  return std::make_unique<TestSynth>(std::move(*parts));
}

// A voice embedding of `frames` frames at the tiny model's width, small values.
inline std::vector<float> voice_values(std::size_t frames, float scale = 0.01f, std::size_t width = 256) {
  std::vector<float> v(frames * width);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * static_cast<float>((i * 7919) % 61) / 61.0f;
  return v;
}

}  // namespace vtts::testing
