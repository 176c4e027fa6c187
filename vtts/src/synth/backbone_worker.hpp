#pragma once
// The backbone thread of the two-thread mode: prompts a fresh copy of the
// primed state with each chunk, steps the model frame by frame and sends every
// latent, then a ChunkEnd, over the frame channel to the decoder thread. It
// waits once, after its first latent, for the decoder's first audio, and holds
// the session's in-flight guard for the whole generation.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "plan.hpp"
#include "synth/chunk_steps.hpp"
#include "synth/gen_model.hpp"
#include "synth/stream.hpp"
#include "synth/worker_parts.hpp"
#include "tensor/thread_pool.hpp"

namespace vtts::synth {

// What the backbone thread is handed. Declared so that, should the thread
// unwind, the guard goes first, then the model, the frame sender and the
// output sender.
template <GenerationModel M>
struct BackboneHandoff {
  using Traits = ModelTraits<M>;

  OutputChannel::Sender output;
  FrameChannel::Sender frames;
  std::shared_ptr<const M> model;
  InFlight guard;
  FirstAudioChannel::Receiver first_audio;
  std::vector<plan::Chunk> chunks;
  typename Traits::State primed;
  std::optional<NullBranch<typename Traits::State>> guidance;
  std::unique_ptr<flow_lm::Rng> rng;
};

// The generation loop. A failed frame send (the decoder thread has gone) and a
// decoder that ended before its first audio end it with success; a model error
// ends it at once, without that chunk's ChunkEnd.
template <GenerationModel M>
Result<void> run_backbone(const M& model, std::vector<plan::Chunk> chunks, typename ModelTraits<M>::State primed,
                          std::optional<NullBranch<typename ModelTraits<M>::State>> guidance,
                          std::unique_ptr<flow_lm::Rng> rng, FrameChannel::Sender& frames,
                          std::optional<FirstAudioChannel::Receiver> first_audio) {
  tensor::WorkerLease lease;  // released on return: the decoder's last frames get the worker back
  for (const plan::Chunk& chunk : chunks) {
    auto states = prompt_chunk(model, chunk, primed, guidance);
    if (!states) return std::unexpected(std::move(states.error()));

    ChunkFrames budget(chunk.frame_budget, chunk.extra_frames);
    std::optional<tensor::Tensor> previous;
    bool goes_on = !budget.is_spent();
    while (goes_on) {
      auto step = step_chunk(model, *states, previous, *rng, guidance);
      if (!step) return std::unexpected(std::move(step.error()));

      if (!send_helping<Frame>(frames, Latent{step->latent})) return {};
      if (first_audio) {
        // Once per generation: hold until the decoder has sent its first item.
        // Up to here the pool's worker helps: the decoder has waited, not
        // computed. From here both threads compute side by side: the worker
        // sleeps, and each thread helps the other while it waits.
        if (!first_audio->recv()) return {};
        first_audio.reset();
        lease = tensor::lease_worker();
      }
      goes_on = budget.next(step->eos);
      previous = std::move(step->latent);
    }
    if (!send_helping<Frame>(frames, ChunkEnd{})) return {};
  }
  return {};
}

// The thread body: runs the loop, sends its error, then releases the guard, the
// model, the frame sender and the output sender, in this order.
template <GenerationModel M>
void backbone_body(BackboneHandoff<M> h) {
  Result<void> r = run_backbone<M>(*h.model, std::move(h.chunks), std::move(h.primed), std::move(h.guidance),
                                   std::move(h.rng), h.frames, std::move(h.first_audio));
  if (!r) (void)h.output.send(std::unexpected(std::move(r.error())));
  release(h.guard);
  release(h.model);
  release(h.frames);
  release(h.output);
}

}  // namespace vtts::synth
