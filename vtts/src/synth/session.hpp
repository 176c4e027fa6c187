#pragma once
// A session: one voice, primed and ready, with a fixed key/value budget and
// the resolved speech options of the call that made it. Any number of
// generations run on it, one at a time, each from the same primed state.
//
// Callers hold a Session, which owns the session object behind the SessionApi
// interface (BasicSession, basic_session.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "preprocess/settings.hpp"
#include "synth/stream.hpp"

namespace vtts::synth {

// Every operation takes the session read-only: one session serves any number
// of callers on any threads; of overlapping generations one runs and the
// others get Busy.
class SessionApi {
 public:
  virtual ~SessionApi() = default;

  // Key/value positions of the session's primed states.
  virtual std::size_t seq_budget() const = 0;
  // Samples per second of the audio.
  virtual uint32_t sample_rate() const = 0;
  virtual preprocess::Normalize normalization() const = 0;
  // The whole audio of `text`, or the generation's error (never partial audio).
  [[nodiscard]] virtual Result<Pcm> say(std::string_view text) const = 0;
  // Starts a generation of `text` with the session's seed.
  [[nodiscard]] virtual Result<SpeechStream> stream(std::string_view text) const = 0;
  [[nodiscard]] virtual Result<SpeechStream> stream_seeded(std::string_view text, uint64_t seed) const = 0;
  [[nodiscard]] virtual Result<Pcm> say_seeded(std::string_view text, uint64_t seed) const = 0;
  // The token ids of `text` as it is, without normalisation or splitting.
  [[nodiscard]] virtual Result<std::vector<uint32_t>> tokenize(std::string_view text) const = 0;
  // Speaks ready token ids as one chunk, without planning; only the budget limits them.
  [[nodiscard]] virtual Result<SpeechStream> stream_tokens(std::vector<uint32_t> tokens, std::size_t extra_frames,
                                                           std::unique_ptr<flow_lm::Rng> rng) const = 0;
};

class Session {
 public:
  explicit Session(std::unique_ptr<SessionApi> api) noexcept : api_(std::move(api)) {}

  SessionApi& api() const noexcept { return *api_; }
  SessionApi* operator->() const noexcept { return api_.get(); }

  std::size_t seq_budget() const { return api_->seq_budget(); }
  uint32_t sample_rate() const { return api_->sample_rate(); }
  preprocess::Normalize normalization() const { return api_->normalization(); }
  [[nodiscard]] Result<Pcm> say(std::string_view text) const { return api_->say(text); }
  [[nodiscard]] Result<SpeechStream> stream(std::string_view text) const { return api_->stream(text); }
  [[nodiscard]] Result<SpeechStream> stream_seeded(std::string_view text, uint64_t seed) const {
    return api_->stream_seeded(text, seed);
  }
  [[nodiscard]] Result<Pcm> say_seeded(std::string_view text, uint64_t seed) const {
    return api_->say_seeded(text, seed);
  }
  [[nodiscard]] Result<std::vector<uint32_t>> tokenize(std::string_view text) const { return api_->tokenize(text); }
  [[nodiscard]] Result<SpeechStream> stream_tokens(std::vector<uint32_t> tokens, std::size_t extra_frames,
                                                   std::unique_ptr<flow_lm::Rng> rng) const {
    return api_->stream_tokens(std::move(tokens), extra_frames, std::move(rng));
  }

  // Session { sample_rate: 24000, seq_budget: 1059 }; `alternate` puts each
  // field on a line of its own.
  std::string debug_string(bool alternate = false) const;

 private:
  std::unique_ptr<SessionApi> api_;
};

// Tokens a chunk may hold on a session: the largest n (at most 200) that fits
// n + frame_budget(n) into the room the voice prompt leaves; none when not
// even one token fits. At 12.5 frames/s: room 31 -> 1, 100 -> 14, 1059 -> 200.
std::optional<std::size_t> chunk_token_limit(std::size_t seq_budget, std::size_t prefix_len, double frame_rate);

// Key/value positions one chunk needs: its tokens, its frame budget and the
// voice prompt's positions (saturating).
std::size_t chunk_need(std::size_t tokens, std::size_t frame_budget, std::size_t prefix_len) noexcept;

// The errors of starting a generation.
Error budget_exceeded(std::size_t need, std::size_t budget);
Error session_busy();

}  // namespace vtts::synth
