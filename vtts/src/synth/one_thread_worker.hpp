#pragma once
// One generation on one thread: for each chunk prompt a fresh copy of the
// primed state, step the model frame by frame, decode every latent at once,
// post-process it and send it; after the last chunk flush the chain's latency.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "comp/chain.hpp"
#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "plan.hpp"
#include "synth/chunk_steps.hpp"
#include "synth/gen_model.hpp"
#include "synth/stream.hpp"
#include "synth/worker_parts.hpp"

namespace vtts::synth {

// What the one worker thread is handed. Members are declared so that, should
// the thread unwind, the guard goes first, then the model, and the output
// sender last: the session is free again before the stream sees its end.
template <GenerationModel M>
struct OneThreadHandoff {
  using Traits = ModelTraits<M>;

  OutputChannel::Sender output;
  std::shared_ptr<const M> model;
  InFlight guard;
  std::vector<plan::Chunk> chunks;
  typename Traits::State primed;
  std::optional<NullBranch<typename Traits::State>> guidance;
  typename Traits::CodecState codec;
  comp::Chain chain;
  std::unique_ptr<flow_lm::Rng> rng;
};

// The generation loop. Sends one item per generated frame (a decode error in
// place of that frame's PCM, ending the loop) and then the flush item; returns
// a prompting or generation error for the caller to send. A failed send means
// the stream is gone: the loop returns success at once.
template <GenerationModel M>
Result<void> run_inline(const M& model, std::vector<plan::Chunk> chunks, typename ModelTraits<M>::State primed,
                        std::optional<NullBranch<typename ModelTraits<M>::State>> guidance,
                        std::unique_ptr<flow_lm::Rng> rng, typename ModelTraits<M>::CodecState initial_codec,
                        OutputChannel::Sender& output, comp::Chain chain) {
  using Traits = ModelTraits<M>;
  typename Traits::CodecState codec = initial_codec;
  CompensatedChain post(std::move(chain));
  std::size_t frame = 0;  // of the whole generation

  for (const plan::Chunk& chunk : chunks) {
    auto states = prompt_chunk(model, chunk, primed, guidance);
    if (!states) return std::unexpected(std::move(states.error()));

    ChunkFrames frames(chunk.frame_budget, chunk.extra_frames);
    std::optional<tensor::Tensor> previous;
    bool goes_on = !frames.is_spent();
    while (goes_on) {
      auto step = step_chunk(model, *states, previous, *rng, guidance);
      if (!step) return std::unexpected(std::move(step.error()));

      StreamItem item = [&]() -> StreamItem {
        auto pcm = Traits::decode_latent(model, step->latent, codec);
        if (!pcm) return std::unexpected(Error::from_tensor(std::move(pcm.error())));
        auto samples = first_entry_samples(*pcm);
        if (!samples) return std::unexpected(Error::from_tensor(std::move(samples.error())));
        if (auto finite = check_finite_audio(*samples, frame, 1); !finite) return std::unexpected(std::move(finite.error()));
        post.process(*samples);
        return std::move(*samples);
      }();
      const bool is_error = !item.has_value();
      if (!output.send(std::move(item)) || is_error) return {};

      ++frame;
      goes_on = frames.next(step->eos);
      previous = std::move(step->latent);
    }
    // Every chunk decodes from the same initial codec state; the chain and the
    // leading-sample drop run on.
    codec = initial_codec;
  }

  if (auto tail = post.flush()) (void)output.send(std::move(*tail));
  return {};
}

// The thread body: runs the loop, sends its error, then releases the guard,
// the model and the output sender, in this order.
template <GenerationModel M>
void one_thread_body(OneThreadHandoff<M> h) {
  Result<void> r = run_inline<M>(*h.model, std::move(h.chunks), std::move(h.primed), std::move(h.guidance),
                                 std::move(h.rng), std::move(h.codec), h.output, std::move(h.chain));
  if (!r) (void)h.output.send(std::unexpected(std::move(r.error())));
  release(h.guard);
  release(h.model);
  release(h.output);
}

}  // namespace vtts::synth
