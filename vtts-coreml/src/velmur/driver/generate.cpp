// One chunk's generation: prefill, the frame loop on the calling thread and
// the codec stream on the "mimi" thread.
#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "channel.hpp"
#include "velmur/driver/driver.hpp"
#include "worker_thread.hpp"

namespace vtts_coreml::velmur::driver {

namespace {

using Clock = std::chrono::steady_clock;

// Carries the frame index along with its latent, because the decoder needs the index to build that
// frame's rotary and mask inputs and to match an injected fault.
struct LatentFrame {
  std::size_t n = 0;
  std::vector<float> latent;
};
// A PCM block, or the decoder's error text.
using AudioMessage = Result<std::vector<float>>;

// The error text used whenever a send to the decoder or a receive from it fails because the other
// end has closed.
constexpr const char* kWorkerDied = "mimi worker died";

}  // namespace

// ---- MimiStream ---------------------------------------------------------

Result<MimiStream> MimiStream::create(const run::Model& model, std::size_t window, std::size_t ldim) {
  MimiStream s;
  // The codec states and the last dimension of the mask are both sized window + 16, so the two
  // stay in agreement.
  s.states_ = mimi::state_spec(window + 16);
  std::vector<run::InputShape> creates = {
      {"latent", {1, 1, ldim}},
      {"cos", {1, 1, 16, 64}},
      {"sin", {1, 1, 16, 64}},
      {"mask", {1, 1, 16, window + 16}},
  };
  for (const auto& st : s.states_) creates.emplace_back(st.name, st.shape);
  auto session = model.session(creates, {});
  if (!session) return std::unexpected(session.error());
  s.session_ = std::move(*session);
  // Each state buffer starts as zeros, one float per element of its shape. For example, shape {2,
  // 3, 4} gives 24 zeros.
  for (const auto& st : s.states_) {
    std::size_t count = 1;
    for (const std::size_t dim : st.shape) count *= dim;
    s.values_.emplace_back(count, 0.0f);
  }
  s.model_ = &model;
  s.window_ = window;
  return s;
}

// Decodes one latent. It feeds in the current streaming states and then replaces each one with the
// matching "<name>_out" output, so calls on one stream must come in frame order. It returns the
// "pcm" output.
Result<std::vector<float>> MimiStream::decode(std::size_t n, std::span<const float> latent) {
  const Rotary rot = mimi_rotary(n);
  const std::vector<float> mask = mimi_mask(n, window_);
  std::vector<run::InputValues> inputs = {{"latent", latent}, {"cos", rot.cos}, {"sin", rot.sin}, {"mask", mask}};
  for (std::size_t i = 0; i < std::min(states_.size(), values_.size()); ++i)
    inputs.emplace_back(states_[i].name, values_[i]);
  auto out = model_->predict(session_, inputs);
  if (!out) return std::unexpected(out.error());
  // If a state output is missing, decoding fails with an error. Any states already replaced before
  // that point stay replaced.
  for (std::size_t i = 0; i < states_.size(); ++i) {
    auto it = out->find(states_[i].name + "_out");
    if (it == out->end()) return std::unexpected(fmt::format("mimi lost {}", states_[i].name));
    values_[i] = std::move(it->second);
  }
  auto pcm = out->find("pcm");
  if (pcm == out->end()) return std::unexpected("mimi produced no pcm");
  return std::move(pcm->second);
}

// ---- generate -----------------------------------------------------------

Result<GenStats> Velmur::generate(std::span<const std::uint32_t> tokens, std::size_t extra, std::size_t budget,
                                  const Sink& sink, const InjectedFaults& faults) {
  const DriverConfig& c = config_;
  const std::size_t n = tokens.size(), d = c.d;
  if (n > c.prefill_len)
    return std::unexpected(fmt::format("{} tokens exceed the prefill graph's {} rows", n, c.prefill_len));
  if (!primed_) return std::unexpected("no voice: set_voice failed");
  // Every frame projects the previous latent through d rows of ldim values.
  std::size_t projection = 0;
  // Rejects the call if d * ldim overflows, or if the projection holds fewer than d rows of ldim
  // weights.
  if (__builtin_mul_overflow(d, c.ldim, &projection) || input_linear_.size() < projection)
    return std::unexpected(fmt::format("flow_lm.input_linear.weight has {} values, not {} rows of {}",
                                       input_linear_.size(), d, c.ldim));

  // Restores the primed voice cache on every call, so a chunk never depends on the chunks
  // generated before it.
  ring_.copy_from(*primed_);
  const Clock::time_point start = Clock::now();

  // Token i fills row i. Rows from n up to prefill_len stay zero, and their flags are set to
  // false.
  std::vector<float> rows(c.prefill_len * d, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t from = 0, to = 0;
    // Token t owns embed_[t*d, t*d + d). For example, with d = 4, token 3 copies values 12 through
    // 15. Overflow, or a range that ends past the table, rejects the token.
    if (__builtin_mul_overflow(static_cast<std::size_t>(tokens[i]), d, &from) ||
        __builtin_add_overflow(from, d, &to) || to > embed_.size())
      return std::unexpected("token outside the vocabulary");
    std::copy(embed_.begin() + static_cast<std::ptrdiff_t>(from), embed_.begin() + static_cast<std::ptrdiff_t>(to),
              rows.begin() + static_cast<std::ptrdiff_t>(i * d));
  }
  std::vector<bool> flags(c.prefill_len);
  for (std::size_t i = 0; i < c.prefill_len; ++i) flags[i] = i < n;
  const std::vector<float> zeros(c.ldim, 0.0f);
  // The prefill pass gets an all-zero latent input, since no frame exists yet.
  if (auto pre = prefill_.step(ring_, voice_.positions, rows, zeros, flags); !pre)
    return std::unexpected(pre.error());

  // Re-seeded at every call: the same chunk gives the same audio.
  const float temperature = std::isnan(c.temperature) ? 0.0f : std::max(c.temperature, 0.0f);
  // Sigma is the square root of the temperature after clamping it to at least 0, with NaN treated
  // as 0. For example, a temperature of 0.49 gives sigma 0.7. An infinite temperature gives an
  // infinite sigma, which is rejected here.
  const float sigma = std::sqrt(temperature);
  if (!std::isfinite(sigma))
    return std::unexpected(
        fmt::format("noise distribution: {}", "variation parameter is non-finite in (log)normal distribution"));
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);

  auto stream = MimiStream::create(codec_, c.mimi_window, c.ldim);
  if (!stream) return std::unexpected(stream.error());

  // The first frame projects bos_emb_. After that, each frame projects the previous frame's
  // latent.
  std::vector<float> previous = bos_emb_;
  const std::vector<float>& conditioning = voice_.conditions ? *voice_.conditions : conditions_;
  // Frames are placed after the voice rows and the prompt. For example, with 10 voice positions
  // and 5 tokens, frame 0 is at position 15.
  const std::size_t first_position = voice_.positions + n;
  GenStats stats;
  std::optional<Clock::duration> first_audio;
  const std::size_t limit = std::min(c.max_frames, budget);

  auto [latent_tx, latent_rx] = vtts::Channel<LatentFrame>::unbounded();
  auto [audio_tx, audio_rx] = vtts::Channel<AudioMessage>::unbounded();
  auto worker = vtts::WorkerThread::spawn(
      "mimi", [stream = std::move(*stream), rx = std::move(latent_rx), tx = std::move(audio_tx),
               fail_at = faults.decode_frame]() mutable {
        // Decodes until the latent channel closes. It stops after the first failed decode, so at
        // most one error ever reaches the generating thread.
        while (auto frame = rx.recv()) {
          AudioMessage pcm = fail_at == frame->n
                                 ? AudioMessage(std::unexpected(fmt::format("predict: injected fault at frame {}", frame->n)))
                                 : stream.decode(frame->n, frame->latent);
          const bool failed = !pcm;
          if (!tx.send(std::move(pcm)) || failed) return;
        }
      });
  if (!worker) return std::unexpected(worker.error().to_string());
  // Should anything throw on this thread (the sink, an allocation), the
  // channels close before the worker's destructor joins it, so the join
  // cannot wait on a decoder blocked in its receive.
  struct CloseFirst {
    vtts::Channel<AudioMessage>::Receiver& audio;
    vtts::Channel<LatentFrame>::Sender& latent;
    ~CloseFirst() {
      audio.reset();
      latent.reset();
    }
  } close_first{audio_rx, latent_tx};

  // Once the sink returns false, later blocks are ignored. The first delivered block fixes the
  // time to first audio.
  const auto deliver = [&](const std::vector<float>& block) {
    if (stats.stopped) return;
    if (!first_audio) first_audio = Clock::now() - start;
    stats.samples += block.size();
    stats.stopped = !sink(block);
  };
  // Every failure after the thread started ends here: the decoder stops at its
  // next send or receive and is joined before the error is returned.
  const auto fail = [&](std::string message) -> Result<GenStats> {
    audio_rx.reset();
    latent_tx.reset();
    worker->join();
    return std::unexpected(std::move(message));
  };

  EndOfSpeech eos(extra, c.eos_threshold);
  std::vector<float> noise(c.ldim), row(d);
  for (std::size_t f = 0; f < limit; ++f) {
    // Draws fresh noise for each frame, scaled by sigma. With temperature 0 the noise is all
    // zeros.
    for (float& x : noise) x = 0.0f + sigma * normal(rng);
    // Only the first min(previous.size(), ldim) inputs take part in the projection; any missing
    // inputs count as zero.
    const std::size_t used = std::min(previous.size(), c.ldim);
    for (std::size_t j = 0; j < d; ++j) {
      const float* w = input_linear_.data() + j * c.ldim;
      float sum = 0.0f;
      for (std::size_t k = 0; k < used; ++k) sum += w[k] * previous[k];
      // row = W · previous + conditioning, so conditioning must hold at least d values.
      row[j] = sum + conditioning[j];
    }
    auto out = step_.step(ring_, first_position + f, row, noise, {true});
    if (!out) return fail(out.error());
    if (!latent_tx.send(LatentFrame{f, out->latent})) return fail(kWorkerDied);
    // Audio for frame f-1 is collected only after frame f has been sent. This lets the codec
    // decode while the next step runs.
    if (f > 0) {
      auto msg = audio_rx.recv();
      if (!msg) return fail(kWorkerDied);
      if (!*msg) return fail(std::move(msg->error()));
      deliver(**msg);
      if (stats.stopped) break;
    }
    ++stats.frames;
    // Frame f is counted before the end-of-speech check, so the frame that triggers the stop is
    // kept.
    if (eos.stop_after(out->eos)) break;
    previous = std::move(out->latent);
  }

  // Closing the latent channel lets the decoder finish the frames it already holds and then exit.
  // That closes the audio channel, which ends the drain loop below.
  latent_tx.reset();
  // Collects the audio still in flight, including the last frame's. deliver keeps ignoring blocks
  // if the sink has already stopped.
  while (auto msg = audio_rx.recv()) {
    if (!*msg) return fail(std::move(msg->error()));
    deliver(**msg);
  }
  worker->join();
  // Stays zero if no audio block was delivered.
  stats.time_to_first_audio = first_audio.value_or(Clock::duration::zero());
  stats.elapsed = Clock::now() - start;
  return stats;
}

}  // namespace vtts_coreml::velmur::driver
