#pragma once
// The start of one generation on a session (BasicSession::stream_chunks): the
// budget check, the claim of the session, the per-generation state and the
// worker thread(s). All generation work happens on the threads; this returns
// as soon as they run.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "synth/backbone_worker.hpp"
#include "synth/basic_session.hpp"
#include "synth/decoder_worker.hpp"
#include "synth/one_thread_worker.hpp"
#include "synth/worker_parts.hpp"
#include "worker_thread.hpp"

namespace vtts::synth {

template <GenerationModel M>
Result<SpeechStream> BasicSession<M>::stream_chunks(std::vector<plan::Chunk> chunks,
                                                    std::unique_ptr<flow_lm::Rng> rng) const {
  using Traits = ModelTraits<M>;
  const SessionParts<M>& s = parts_;

  // Every chunk starts from the primed state, so the largest need decides; the
  // needs are not summed.
  if (!chunks.empty()) {
    std::size_t need = 0;
    for (const plan::Chunk& c : chunks) need = std::max(need, chunk_need(c.tokens.size(), c.frame_budget, s.prefix_len));
    if (need > s.seq_budget) return std::unexpected(budget_exceeded(need, s.seq_budget));
  }

  // Generations of one session write into the same key/value storage (state
  // copies share it), so only one may run at a time.
  bool idle = false;
  if (!in_flight_->compare_exchange_strong(idle, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    return std::unexpected(session_busy());
  }
  // From here every way out that does not hand the guard to a running thread
  // destroys it, clearing the flag again.
  InFlight guard(in_flight_);

  typename Traits::State primed = s.primed;
  std::optional<NullBranch<typename Traits::State>> guidance = s.null_branch;

  auto codec = Traits::init_codec_state(*s.model);
  if (!codec) return std::unexpected(Error::from_tensor(std::move(codec.error())));
  const uint32_t rate = Traits::sample_rate(*s.model);
  auto chain = comp::Chain::from_modules(rate, s.modules);
  if (!chain) return std::unexpected(std::move(chain.error()));

  auto [output_tx, output_rx] = OutputChannel::bounded(output_channel_capacity);
  std::vector<WorkerThread> workers;

  if (s.inline_decode) {
    OneThreadHandoff<M> h{std::move(output_tx), s.model,           std::move(guard),  std::move(chunks),
                          std::move(primed),    std::move(guidance), std::move(*codec), std::move(*chain),
                          std::move(rng)};
    auto worker = WorkerThread::spawn("vtts-generate",
                                      [h = std::move(h)]() mutable { one_thread_body<M>(std::move(h)); });
    if (!worker) return std::unexpected(std::move(worker.error()));
    workers.push_back(std::move(*worker));
  } else {
    auto [frame_tx, frame_rx] = FrameChannel::bounded(frame_channel_capacity);
    auto [first_audio_tx, first_audio_rx] = FirstAudioChannel::unbounded();

    DecoderHandoff<M> dh{s.model,
                         output_tx,  // a second sending end
                         std::move(frame_rx),
                         CompensatedChain(std::move(*chain)),
                         std::move(*codec),
                         std::move(first_audio_tx)};
    auto decoder =
        WorkerThread::spawn("vtts-decoder", [h = std::move(dh)]() mutable { decoder_body<M>(std::move(h)); });
    if (!decoder) return std::unexpected(std::move(decoder.error()));

    BackboneHandoff<M> bh{std::move(output_tx),      std::move(frame_tx), s.model,
                          std::move(guard),          std::move(first_audio_rx), std::move(chunks),
                          std::move(primed),         std::move(guidance), std::move(rng)};
    auto backbone =
        WorkerThread::spawn("vtts-backbone", [h = std::move(bh)]() mutable { backbone_body<M>(std::move(h)); });
    if (!backbone) {
      // The unstarted body took the guard and the frame sender with it: the
      // decoder sees the frame channel closed, has nothing to flush, and ends.
      output_rx.reset();
      decoder->join();
      return std::unexpected(std::move(backbone.error()));
    }
    workers.push_back(std::move(*backbone));
    workers.push_back(std::move(*decoder));
  }
  return SpeechStream(std::move(output_rx), std::move(workers), rate);
}

}  // namespace vtts::synth
