/*
 * Writes prompts into a generation state. Each method builds one condition sequence of width
 * d_model, optionally led by a learnt sink position, and prefills the backbone with it. Each
 * method runs inside tensor::detail::guarded under a label naming the prompt kind.
 */
#include <array>

#include <fmt/format.h>

#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tts_model/tts_model.hpp"

namespace vtts::tts_model {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// The sink fed in front of a prompt: its dropped form before an empty prompt.
const Tensor& sink_for(const PrefixSink& sink, bool prompt_is_empty) {
  // The dropped form is chosen only when the prompt is empty and the sink has one. Otherwise the
  // plain sink is used, so a sink without a dropped form also leads empty prompts.
  return prompt_is_empty && sink.sink_dropped ? *sink.sink_dropped : sink.sink;
}

}  // namespace

// (1, 0, d_model): a zero-length part that adds no positions when concatenated.
Result<Tensor> TTSModel::empty_text() const { return Tensor::zeros(Shape{1, 0, flow_lm_.d_model()}); }

Result<void> TTSModel::run_backbone_and_increment(TTSState& state, const Tensor& cond, const Tensor& latents) const {
  return tensor::detail::guarded("backbone", [&]() -> Result<void> {
    TENSOR_TRY(Tensor x, flow_lm_.input_linear(latents));
    const std::array<Tensor, 2> parts{cond, x};
    // Concatenated along the sequence axis with the conditions first, giving C + L positions.
    TENSOR_TRY(Tensor input, tensor::cat(parts, 1));
    // A prompt's outputs are never read: only the keys and values it leaves.
    return flow_lm_.transformer().prefill(input, state.transformer);
  });
}

Result<void> TTSModel::run_cond(TTSState& state, const Tensor& cond) const {
  // Zero latent frames, so only cond's positions reach the backbone.
  TENSOR_TRY(Tensor latents, Tensor::zeros(Shape{1, 0, flow_lm_.ldim()}));
  return run_backbone_and_increment(state, cond, latents);
}

Result<void> TTSModel::prompt_text(TTSState& state, std::span<const uint32_t> tokens) const {
  return tensor::detail::guarded("text prompt", [&]() -> Result<void> {
    TENSOR_TRY(Tensor e, flow_lm_.conditioner().embed_tokens(tokens));
    if (!transcript_in_segment_sink_) {
      if (tokens.empty())
        return tensor::fail("cannot prompt with an empty text: the model has no transcript sink to stand for it");
      return run_cond(state, e);
    }
    // The sink leads the embeddings, so two tokens write three positions. An empty list writes the
    // sink alone, in its dropped form when it has one.
    const std::array<Tensor, 2> parts{sink_for(*transcript_in_segment_sink_, tokens.empty()), e};
    TENSOR_TRY(Tensor cond, tensor::cat(parts, 1));
    return run_cond(state, cond);
  });
}

Result<void> TTSModel::prompt_audio(TTSState& state, const Tensor& prompt) const {
  return tensor::detail::guarded("voice prompt", [&]() -> Result<void> {
    TENSOR_TRY(Tensor empty, empty_text());
    TENSOR_TRY(auto dims, prompt.dims3("voice prompt"));
    // The encoder's output for this model passes, e.g. (1, 3, 256) with d_model 256. A batch other
    // than 1 or another width fails before anything is written.
    if (dims[0] != 1 || dims[2] != flow_lm_.d_model())
      return tensor::fail(fmt::format("a voice prompt has the shape (1, frames, {}) for this model; this one has {}",
                                      flow_lm_.d_model(), prompt.shape().to_string()));
    const bool is_empty = dims[1] == 0;
    if (!speaker_wavs_sink_) {
      // Nothing stands for an empty prompt here: it prompts nothing, and the
      // model speaks from its own start, exactly as without a voice.
      if (is_empty) return {};
      // The empty text adds no positions, so the condition is the prompt itself.
      const std::array<Tensor, 2> parts{empty, prompt};
      TENSOR_TRY(Tensor cond, tensor::cat(parts, 1));
      return run_cond(state, cond);
    }
    // A T-frame prompt writes T + 1 positions; an empty one writes only the sink.
    const std::array<Tensor, 3> parts{empty, sink_for(*speaker_wavs_sink_, is_empty), prompt};
    TENSOR_TRY(Tensor cond, tensor::cat(parts, 1));
    return run_cond(state, cond);
  });
}

Result<void> TTSModel::prompt_no_voice(TTSState& state) const {
  return tensor::detail::guarded("voice prompt", [&]() -> Result<void> {
    if (!speaker_wavs_sink_) return {};
    TENSOR_TRY(Tensor empty, empty_text());
    // The (1, 0, d_model) tensor reaches prompt_audio as an empty prompt, which selects the sink's
    // dropped form and writes one position.
    return prompt_audio(state, empty);
  });
}

Result<void> TTSModel::prompt_text_null(TTSState& state) const {
  return tensor::detail::guarded("null text prompt", [&]() -> Result<void> {
    // The transcript sink wins even when cfg_null_text_empty is set, because it is checked first.
    if (transcript_in_segment_sink_) return run_cond(state, sink_for(*transcript_in_segment_sink_, true));
    if (cfg_null_text_empty_) return {};
    if (const auto& padding = flow_lm_.conditioner().learnt_padding()) return run_cond(state, *padding);
    return tensor::fail("Model does not support null text prompt");
  });
}

}  // namespace vtts::tts_model
