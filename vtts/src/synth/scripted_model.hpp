#pragma once
// A scripted stand-in for the speech model, for tests of the sessions and their
// workers: it reports the end of speech, fails or throws at the frames and
// calls a test chooses, and its latents and PCM say where they came from.
//
// Chunks are numbered 1, 2, ... by prompt_text calls, frames 1, 2, ... within
// their chunk; steps and decodes are counted over the model's life.
//   latent (1, 1, 4):  [chunk, frame, noise drawn from the generation's Rng, 0]
//   PCM per frame:     [chunk * 1000 + frame, noise, frames decoded since the
//                       codec state was made, 0] * pcm_scale
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/gen_model.hpp"
#include "tensor/tensor.hpp"
#include "tokenizer.hpp"

namespace vtts::synth::testing {

class ScriptedModel;

struct Script {
  // Chunk number -> frame from which every step of that chunk reports the end
  // of speech; chunks not listed never do.
  std::map<std::size_t, std::size_t> eos_from;
  // 1-based numbers of the call that fails (error) or throws (panic); 0: none.
  std::size_t fail_prompt = 0;       // prompt_text call
  std::size_t fail_null_prompt = 0;  // prompt_text_null call
  std::size_t fail_step = 0;
  std::size_t panic_step = 0;
  std::size_t fail_decode = 0;
  std::size_t panic_decode = 0;
  std::size_t fail_codec_init = 0;
  std::size_t nan_frame = 0;  // 1-based frame over the model's life whose second sample is NaN
  std::size_t samples_per_frame = 4;
  uint32_t sample_rate = 24000;
  float pcm_scale = 1.0f;
  // Called as step or decode number n starts, on the thread that runs it.
  std::function<void(const ScriptedModel& model, std::size_t n)> before_step;
  std::function<void(const ScriptedModel& model, std::size_t n)> before_decode;
};

struct ScriptedState {
  std::size_t chunk = 0;      // 0 until prompted
  std::size_t frames = 0;     // frames generated since the prompt
  std::size_t positions = 0;  // key/value positions filled
  std::size_t capacity = 0;   // key/value positions available
};

struct ScriptedCodecState {
  std::size_t frames = 0;  // frames decoded since this state was made
};

class ScriptedModel {
 public:
  using State = ScriptedState;
  using CodecState = ScriptedCodecState;

  explicit ScriptedModel(Script script, std::unique_ptr<Tokenizer> tokenizer = nullptr)
      : script_(std::move(script)), tokenizer_(std::move(tokenizer)) {}

  uint32_t sample_rate() const { return script_.sample_rate; }
  const Tokenizer* tokenizer() const { return tokenizer_.get(); }

  tensor::Result<std::vector<uint32_t>> tokenize(std::string_view text) const {
    if (!tokenizer_) return tensor::fail("No tokenizer available for LUTConditioner");
    return tokenizer_->encode(text);
  }

  tensor::Result<CodecState> init_codec_state() const {
    if (++codec_inits_ == script_.fail_codec_init) return tensor::fail("scripted codec init failure");
    return CodecState{};
  }

  tensor::Result<void> prompt_text(State& s, std::span<const uint32_t> ids) const {
    const std::size_t n = ++prompts_;
    log("prompt_text");
    if (n == script_.fail_prompt) return tensor::fail("scripted prompt failure");
    if (s.chunk != 0) return tensor::fail("prompt_text on a state that was prompted before");
    TENSOR_CHECK(fill(s, ids.size()));
    s.chunk = n;
    return {};
  }

  tensor::Result<void> prompt_text_null(State& s) const {
    log("prompt_text_null");
    if (++null_prompts_ == script_.fail_null_prompt) return tensor::fail("scripted null prompt failure");
    return fill(s, 1);
  }

  tensor::Result<StepOut> generate_step(State& s, const tensor::Tensor* previous, flow_lm::Rng& rng) const {
    log("step");
    return step(s, previous, rng);
  }

  tensor::Result<StepOut> generate_step_cfg(State& s, State& null_state, const tensor::Tensor* previous,
                                            flow_lm::Rng& rng, float coef) const {
    log("step_cfg " + std::to_string(coef));
    TENSOR_CHECK(fill(null_state, 1));
    return step(s, previous, rng);
  }

  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latent, CodecState& codec) const {
    const std::size_t n = ++decodes_;
    if (script_.before_decode) script_.before_decode(*this, n);
    if (n == script_.panic_decode) throw std::runtime_error("scripted decode panic");
    if (n == script_.fail_decode) return tensor::fail("scripted decode failure");
    TENSOR_TRY(auto dims, latent.dims3("decode_latent"));
    const std::vector<float> v = latent.to_vec();
    const std::size_t spf = script_.samples_per_frame;
    std::vector<float> pcm(dims[1] * spf, 0.0f);
    {
      std::lock_guard lock(mutex_);
      batch_sizes_.push_back(dims[1]);
    }
    for (std::size_t t = 0; t < dims[1]; ++t) {
      const float* f = &v[t * dims[2]];
      float values[4] = {f[0] * 1000.0f + f[1], f[2], static_cast<float>(codec.frames++), 0.0f};
      if (++frames_decoded_ == script_.nan_frame) values[1] = std::numeric_limits<float>::quiet_NaN();
      for (std::size_t j = 0; j < spf; ++j) pcm[t * spf + j] = values[j % 4] * script_.pcm_scale;
    }
    return tensor::Tensor::from_vec(std::move(pcm), {1, 1, dims[1] * spf});
  }

  // Observations.
  std::size_t steps() const { return steps_.load(); }
  std::size_t decodes() const { return decodes_.load(); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::lock_guard lock(mutex_);
    return batch_sizes_;
  }

 private:
  void log(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  static tensor::Result<void> fill(State& s, std::size_t n) {
    if (n > s.capacity - std::min(s.capacity, s.positions)) return tensor::fail("scripted key/value budget is full");
    s.positions += n;
    return {};
  }

  tensor::Result<StepOut> step(State& s, const tensor::Tensor* previous, flow_lm::Rng& rng) const {
    const std::size_t n = ++steps_;
    if (script_.before_step) script_.before_step(*this, n);
    if (n == script_.panic_step) throw std::runtime_error("scripted step panic");
    if (n == script_.fail_step) return tensor::fail("scripted step failure");
    if (s.chunk == 0) return tensor::fail("step on an unprompted state");
    // The first frame of a chunk starts from the start marker, every later one
    // from the latent just before it.
    if ((previous == nullptr) != (s.frames == 0)) return tensor::fail("wrong step input");
    if (previous != nullptr) {
      const std::vector<float> p = previous->to_vec();
      if (p.size() != 4 || p[0] != static_cast<float>(s.chunk) || p[1] != static_cast<float>(s.frames)) {
        return tensor::fail("step input is not the previous latent");
      }
    }
    TENSOR_CHECK(fill(s, 1));
    ++s.frames;
    const float noise = rng.sample();
    TENSOR_TRY(auto latent, tensor::Tensor::from_vec({static_cast<float>(s.chunk), static_cast<float>(s.frames),
                                                      noise, 0.0f},
                                                     {1, 1, 4}));
    auto eos = script_.eos_from.find(s.chunk);
    return StepOut{std::move(latent), eos != script_.eos_from.end() && s.frames >= eos->second};
  }

  Script script_;
  std::unique_ptr<Tokenizer> tokenizer_;
  mutable std::atomic<std::size_t> prompts_ = 0, null_prompts_ = 0, steps_ = 0, decodes_ = 0, codec_inits_ = 0;
  mutable std::atomic<std::size_t> frames_decoded_ = 0;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::size_t> batch_sizes_;
};

}  // namespace vtts::synth::testing
