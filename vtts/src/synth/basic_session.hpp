#pragma once
// The session object behind SessionApi, written once over the model seam of
// gen_model.hpp. The engine's sessions are BasicSession<tts_model::TTSModel>
// (session_of.hpp); tests run the same code over a scripted model.
//
// Definitions: generation_start.hpp (stream_chunks) and session_ops.hpp (the
// text operations); include session_ops.hpp to instantiate.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "comp/chain.hpp"
#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "plan.hpp"
#include "preprocess/settings.hpp"
#include "synth/gen_model.hpp"
#include "synth/session.hpp"
#include "synth/stream.hpp"

namespace vtts::synth {

// The record a session is made from (the synthesizer fills it).
template <GenerationModel M>
struct SessionParts {
  using State = typename ModelTraits<M>::State;

  std::shared_ptr<const M> model;  // shared with the synthesizer and every running generation
  // The state after the voice prompt, with key/value storage for seq_budget
  // positions; never changed by a generation.
  State primed;
  // Present exactly when the generation uses classifier-free guidance.
  std::optional<NullBranch<State>> null_branch;
  std::vector<comp::ModuleConfig> modules;  // the resolved post chain; may be empty
  preprocess::Normalize normalization;
  double frame_rate = 0.0;  // latent frames per second
  uint64_t seed = 0;
  std::size_t max_tokens = 0;  // chunk planning packs sentences up to this many tokens
  std::size_t seq_budget = 0;  // key/value positions of `primed` and of the null branch's state
  std::size_t prefix_len = 0;  // positions of `primed` the voice prompt fills
  float temperature = 0.0f;
  bool inline_decode = false;  // one worker thread instead of a backbone and a decoder thread
};

template <GenerationModel M>
class BasicSession final : public SessionApi {
 public:
  explicit BasicSession(SessionParts<M> parts)
      : parts_(std::move(parts)), in_flight_(std::make_shared<std::atomic<bool>>(false)) {}

  std::size_t seq_budget() const override { return parts_.seq_budget; }
  uint32_t sample_rate() const override { return ModelTraits<M>::sample_rate(*parts_.model); }
  preprocess::Normalize normalization() const override { return parts_.normalization; }

  [[nodiscard]] Result<Pcm> say(std::string_view text) const override;
  [[nodiscard]] Result<SpeechStream> stream(std::string_view text) const override;
  [[nodiscard]] Result<SpeechStream> stream_seeded(std::string_view text, uint64_t seed) const override;
  [[nodiscard]] Result<Pcm> say_seeded(std::string_view text, uint64_t seed) const override;
  [[nodiscard]] Result<std::vector<uint32_t>> tokenize(std::string_view text) const override;
  [[nodiscard]] Result<SpeechStream> stream_tokens(std::vector<uint32_t> tokens, std::size_t extra_frames,
                                                   std::unique_ptr<flow_lm::Rng> rng) const override;

  // Plans `text` into chunks that fit the session's budget and starts them.
  [[nodiscard]] Result<SpeechStream> stream_with_rng(std::string_view text, std::unique_ptr<flow_lm::Rng> rng) const;

  // Starts one generation of planned chunks: checks every chunk against the
  // budget (BudgetExceeded), claims the session (Busy while another
  // generation holds it) and starts the worker thread(s). Both arguments are
  // consumed whatever the result. A thread that cannot be started is an Io
  // error "failed to spawn thread: ...", with the session released again.
  [[nodiscard]] Result<SpeechStream> stream_chunks(std::vector<plan::Chunk> chunks,
                                                   std::unique_ptr<flow_lm::Rng> rng) const;

  const SessionParts<M>& parts() const noexcept { return parts_; }
  // True while a generation's generating thread holds the session.
  bool is_in_flight() const noexcept { return in_flight_->load(std::memory_order_acquire); }

 private:
  SessionParts<M> parts_;
  std::shared_ptr<std::atomic<bool>> in_flight_;
};

}  // namespace vtts::synth
