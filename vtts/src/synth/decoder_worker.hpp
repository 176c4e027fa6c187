#pragma once
// The decoder thread of the two-thread mode: takes the latents the backbone
// thread sends, decodes what has piled up (up to 16 latents, never across a
// chunk boundary) in one call, runs the post chain with its latency removed
// over the whole stream, and sends the PCM to the speech stream. After its
// first item it signals first audio once; when the frame channel closes it
// flushes the chain's latency.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "synth/gen_model.hpp"
#include "synth/stream.hpp"
#include "synth/worker_parts.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace vtts::synth {

// What the decoder thread is handed. Declared so that, should the thread
// unwind, the first-audio sender goes first (a backbone still waiting for it
// then stops), then the codec state, the chain, the frame receiver, the output
// sender and the model.
template <GenerationModel M>
struct DecoderHandoff {
  using Traits = ModelTraits<M>;

  std::shared_ptr<const M> model;
  OutputChannel::Sender output;
  FrameChannel::Receiver frames;
  CompensatedChain post;
  typename Traits::CodecState initial_codec;
  std::optional<FirstAudioChannel::Sender> first_audio;
};

namespace detail {

// Decodes one batch of latents of one chunk into post-processed PCM; the
// batch's first latent is frame `first_frame` of the generation.
template <GenerationModel M>
StreamItem decode_batch(const M& model, const std::vector<tensor::Tensor>& batch,
                        typename ModelTraits<M>::CodecState& codec, CompensatedChain& post, std::size_t first_frame) {
  auto fail = [](tensor::Error e) -> StreamItem { return std::unexpected(Error::from_tensor(std::move(e))); };
  tensor::Tensor joined = batch.front();
  if (batch.size() > 1) {
    auto cat = tensor::cat(batch, 1);
    if (!cat) return fail(std::move(cat.error()));
    joined = std::move(*cat);
  }
  auto pcm = ModelTraits<M>::decode_latent(model, joined, codec);
  if (!pcm) return fail(std::move(pcm.error()));
  auto samples = first_entry_samples(*pcm);
  if (!samples) return fail(std::move(samples.error()));
  if (auto finite = check_finite_audio(*samples, first_frame, batch.size()); !finite)
    return std::unexpected(std::move(finite.error()));
  post.process(*samples);
  return std::move(*samples);
}

}  // namespace detail

// The thread body. Ends after the flush when the backbone has finished and
// every frame was decoded; after sending an error; or at the first failed send
// (the stream was dropped), without a flush.
template <GenerationModel M>
void decoder_body(DecoderHandoff<M> h) {
  using Traits = ModelTraits<M>;
  typename Traits::CodecState codec = h.initial_codec;
  std::vector<tensor::Tensor> batch;
  batch.reserve(decode_batch_max);
  std::size_t frames_decoded = 0;

  bool flush = false;
  for (;;) {
    // Before the first audio the pool's worker helps the backbone thread.
    std::optional<Frame> frame = h.first_audio ? h.frames.recv() : recv_helping<Frame>(h.frames);
    if (!frame) {
      flush = true;
      break;
    }
    if (std::holds_alternative<ChunkEnd>(*frame)) {
      codec = h.initial_codec;
      continue;
    }
    batch.clear();
    batch.push_back(std::move(std::get<Latent>(*frame).value));
    bool chunk_end = false;
    while (batch.size() < decode_batch_max) {
      auto more = h.frames.try_recv();
      if (!more) break;
      if (std::holds_alternative<ChunkEnd>(*more)) {
        chunk_end = true;
        break;
      }
      batch.push_back(std::move(std::get<Latent>(*more).value));
    }
    if (batch.size() > 1) tensor::wake_helpers();  // room for a backbone waiting to send

    StreamItem item = detail::decode_batch(*h.model, batch, codec, h.post, frames_decoded);
    frames_decoded += batch.size();
    const bool is_error = !item.has_value();
    if (!h.output.send(std::move(item)) || is_error) break;
    if (h.first_audio) {
      (void)h.first_audio->send(FirstAudio{});
      tensor::wake_helpers();
      h.first_audio.reset();
    }
    if (chunk_end) codec = h.initial_codec;
  }
  if (flush) {
    if (auto tail = h.post.flush()) (void)h.output.send(std::move(*tail));
  }

  batch.clear();
  release(codec);
  h.first_audio.reset();
  release(h.initial_codec);
  release(h.post);
  release(h.frames);
  release(h.output);
  release(h.model);
}

}  // namespace vtts::synth
