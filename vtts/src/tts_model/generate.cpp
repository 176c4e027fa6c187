#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tts_model/tts_model.hpp"

namespace vtts::tts_model {

using tensor::Result;
using tensor::Tensor;

Result<Step> TTSModel::generate_step(TTSState& state, const flow_lm::StepInput& input, flow_lm::Rng& rng) const {
  return tensor::detail::guarded("generation step", [&]() -> Result<Step> {
    TENSOR_TRY(Tensor text, empty_text());
    TENSOR_TRY(auto sample, flow_lm_.sample_next_latent_parts(input, text, state, lsd_decode_steps_, rng));
    const bool eos = flow_lm::is_end_of_speech(sample.eos_logits, eos_threshold_);
    return Step{std::move(sample.latent), eos};
  });
}

Result<Step> TTSModel::generate_step_cfg(TTSState& state, TTSState& null_state, const flow_lm::StepInput& input,
                                         flow_lm::Rng& rng, float cfg_coef) const {
  return tensor::detail::guarded("generation step", [&]() -> Result<Step> {
    TENSOR_TRY(Tensor text, empty_text());
    TENSOR_TRY(auto sample, flow_lm_.sample_next_latent_cfg(input, text, state, null_state, lsd_decode_steps_, rng,
                                                            cfg_coef, eos_threshold_));
    return Step{std::move(sample.latent), sample.is_end_of_speech};
  });
}

Result<Tensor> TTSModel::decode_latent(const Tensor& latent, mimi::MimiDecoderState& mimi_state) const {
  return tensor::detail::guarded("decoding", [&]() -> Result<Tensor> {
    // Back from the normalised latent space: multiplication first, then addition.
    TENSOR_TRY(Tensor x, latent.broadcast_mul(flow_lm_.emb_std()));
    TENSOR_TRY(x, x.broadcast_add(flow_lm_.emb_mean()));
    TENSOR_TRY(x, x.transpose(1, 2));
    TENSOR_TRY(x, x.contiguous());
    TENSOR_TRY(x, mimi_.quantizer().project(x));
    return mimi_.decode_from_latent_step(x, mimi_state);
  });
}

}  // namespace vtts::tts_model
