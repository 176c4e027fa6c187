#include <algorithm>
#include <vector>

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

namespace {

// Latent frames the codec decodes in one pass. Its streaming results do not
// depend on how frames are grouped, but its cost does: a pass over 16 frames
// (a session's decoder catching up) took 2-3x longer per frame than single
// frames, its buffers spilling the caches and faulting in fresh pages.
constexpr size_t kFramesPerPass = 2;

}  // namespace

Result<Tensor> TTSModel::decode_latent(const Tensor& latent, mimi::MimiDecoderState& mimi_state) const {
  return tensor::detail::guarded("decoding", [&]() -> Result<Tensor> {
    const auto pass = [&](const Tensor& frames) -> Result<Tensor> {
      // Back from the normalised latent space: multiplication first, then addition.
      TENSOR_TRY(Tensor x, frames.broadcast_mul(flow_lm_.emb_std()));
      TENSOR_TRY(x, x.broadcast_add(flow_lm_.emb_mean()));
      TENSOR_TRY(x, x.transpose(1, 2));
      TENSOR_TRY(x, x.contiguous());
      TENSOR_TRY(x, mimi_.quantizer().project(x));
      return mimi_.decode_from_latent_step(x, mimi_state);
    };
    const auto dims = latent.dims3();
    if (!dims || (*dims)[1] <= kFramesPerPass) return pass(latent);  // a bad shape fails in the pass
    const size_t n = (*dims)[1];
    std::vector<Tensor> pcm;
    pcm.reserve((n + kFramesPerPass - 1) / kFramesPerPass);
    for (size_t at = 0; at < n; at += kFramesPerPass) {
      TENSOR_TRY(Tensor frames, latent.narrow(1, at, std::min(kFramesPerPass, n - at)));
      TENSOR_TRY(Tensor piece, pass(frames));
      pcm.push_back(std::move(piece));
    }
    return tensor::cat(pcm, 2);
  });
}

}  // namespace vtts::tts_model
