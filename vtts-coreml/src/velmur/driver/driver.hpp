#pragma once
// The speech driver: runs the speech model as three compiled graphs (the flow
// model's step and prefill graphs over one key/value ring, and the streaming
// codec decoder), keeps the host-side tensors the graphs leave to the host,
// and conditions each voice once into a primed ring that every chunk starts
// from.
//
// One thread uses a driver at a time. During `generate` the codec runs on a
// second thread named "mimi" with a session of its own; the two threads talk
// only through two unbounded channels, and the thread is joined before
// `generate` returns on every path. Every failure is a message text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run/run.hpp"
#include "velmur/driver/config.hpp"
#include "velmur/driver/voice.hpp"
#include "velmur/mimi/mimi.hpp"

namespace vtts_coreml::velmur::driver {

using run::Result;

// Ring positions left for a voice: ctx - (prefill_len + max_frames), or 0.
[[nodiscard]] std::size_t room(const DriverConfig& config);

// Rotary tables of the flow graphs, t rows of `half` columns, row-major:
// angle (p + i) / 10000^(j / half) in f32.
struct Rotary {
  std::vector<float> cos;
  std::vector<float> sin;
};
[[nodiscard]] Rotary flow_rotary(std::size_t p, std::size_t t, std::size_t half);
// t rows of ctx + t columns: 0 where a row may attend (a valid ring slot, or
// itself and the new rows before it), -10000 elsewhere. ctx = valid.size().
[[nodiscard]] std::vector<float> flow_mask(const std::vector<bool>& valid, std::size_t t);
// The codec's 16 x 64 tables of frame n: row i is position 16·n + i, columns
// 2k and 2k + 1 both hold angle k.
[[nodiscard]] Rotary mimi_rotary(std::size_t n);
// 16 rows of window + 16 columns: row i sees columns i ..= i + window that are
// not before the stream's start.
[[nodiscard]] std::vector<float> mimi_mask(std::size_t n, std::size_t window);

// End of speech: once a frame's value crosses the threshold (strictly), exactly
// `extra` more frames follow.
class EndOfSpeech {
 public:
  EndOfSpeech(std::size_t extra, float threshold) : extra_(extra), threshold_(threshold) {}
  // Takes frame's end-of-speech value; true when generation stops after it.
  [[nodiscard]] bool stop_after(float eos);

 private:
  std::size_t extra_;
  float threshold_;
  std::optional<std::size_t> remaining_;
};

// The flow model's key/value memory: [layers, heads, ctx, hd] float16 keys and
// values, which flag says whether a later row may attend to a slot, and the
// positions written since the last reset (the next goes to slot pos mod ctx).
struct Ring {
  std::vector<bool> valid;
  run::Buf k;
  run::Buf v;
  std::size_t pos = 0;

  // Zero-filled; fails for 0 heads (no head width) or when a buffer cannot be made.
  [[nodiscard]] static Result<Ring> create(const DriverConfig& config, std::size_t ctx);
  void reset();
  // Both buffers, the flags and pos from `src` (same shape).
  void copy_from(const Ring& src);
};

// Stores rows [layers, heads, t, hd] as float16 into slots pos .. pos + t
// (mod ctx) of a [layers, heads, ctx, hd] buffer, following its strides.
// rows holds layers × heads × t × hd values.
void ring_write(run::Buf& buffer, std::span<const float> rows, std::size_t t, std::size_t pos);

// What one flow prediction hands back.
struct StepOut {
  std::vector<float> latent;
  float eos = 0.0f;
};

// One flow graph with its session, both ring buffers bound into it.
class Flow {
 public:
  Flow() = default;
  [[nodiscard]] static Result<Flow> create(run::Model model, const DriverConfig& config, std::size_t t,
                                           std::size_t ctx, const Ring& ring);
  // Runs t new rows at RoPE position p (emb: t × d values, noise: ldim values,
  // flags: one per new row), writes their keys and values into the ring and
  // advances it by t.
  [[nodiscard]] Result<StepOut> step(Ring& ring, std::size_t p, std::span<const float> emb,
                                     std::span<const float> noise, const std::vector<bool>& flags);
  std::size_t rows() const noexcept { return t_; }

 private:
  run::Model model_;
  run::Session session_;
  std::size_t d_ = 0, heads_ = 0, layers_ = 0, ff_ = 0, ldim_ = 0, flow_d_ = 0, flow_blocks_ = 0;
  std::size_t t_ = 0;
};

// One codec stream: its own session and the streaming state, from zeros.
class MimiStream {
 public:
  MimiStream() = default;
  // model outlives the stream.
  [[nodiscard]] static Result<MimiStream> create(const run::Model& model, std::size_t window, std::size_t ldim);
  // Frame n of the stream: its PCM samples.
  [[nodiscard]] Result<std::vector<float>> decode(std::size_t n, std::span<const float> latent);

 private:
  const run::Model* model_ = nullptr;
  run::Session session_;
  std::vector<mimi::StateSpec> states_;
  std::vector<std::vector<float>> values_;
  std::size_t window_ = 0;
};

// One chunk's generation.
struct GenStats {
  std::chrono::nanoseconds time_to_first_audio{0};  // zero when no block was delivered
  std::chrono::nanoseconds elapsed{0};              // decoder thread included
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  bool stopped = false;  // the sink answered false
};

// Takes one block of samples; false asks generation to stop.
using Sink = std::function<bool(std::span<const float>)>;

// Test seam: the codec decode of one frame fails as a prediction would.
struct InjectedFaults {
  std::optional<std::size_t> decode_frame;
};

// "{folder}/{name}.mlpackage", compiled beside it as ".mlmodelc"; accelerate
// picks CPU and Neural Engine over CPU only.
[[nodiscard]] Result<run::Model> load(const std::filesystem::path& folder, const std::string& name,
                                      bool accelerate);

class Velmur {
 public:
  // Opens host.safetensors and the three graphs of `folder`, conditions the
  // voice and warms the graphs up. Nothing survives a failure.
  [[nodiscard]] static Result<Velmur> load(const std::filesystem::path& folder, const DriverConfig& config,
                                           Voice voice);
  // Refused voices (too long, wrong sizes) change nothing. A failure while
  // conditioning leaves the new voice current without a primed ring.
  [[nodiscard]] Result<void> set_voice(Voice voice);
  // One chunk: the tokens (at most prefill_len), `extra` frames after end of
  // speech, at most `budget` frames; blocks go to `sink` on this thread.
  [[nodiscard]] Result<GenStats> generate(std::span<const std::uint32_t> tokens, std::size_t extra,
                                          std::size_t budget, const Sink& sink,
                                          const InjectedFaults& faults = {});

  const DriverConfig& config() const noexcept { return config_; }
  const Voice& voice() const noexcept { return voice_; }
  const Ring& ring() const noexcept { return ring_; }
  const std::optional<Ring>& primed() const noexcept { return primed_; }

 private:
  [[nodiscard]] Result<void> condition();

  Flow step_;
  Flow prefill_;
  Ring ring_;
  run::Model codec_;
  std::vector<float> input_linear_;
  std::vector<float> conditions_;
  std::vector<float> bos_emb_;
  std::vector<float> embed_;
  Voice voice_;
  std::optional<Ring> primed_;
  DriverConfig config_;
};

}  // namespace vtts_coreml::velmur::driver
