/*
 * Builds the voice-prompt encoder. With speaker_mimi, the codec section and weight prefix come
 * from it; otherwise the main mimi section is used under "mimi". Either way, the speaker
 * projection matrix is loaded beside the encoder. encode_audio turns PCM into codec latents, puts
 * frames before channels and applies the projection to each frame.
 */
#include "tts_model/mimi_enc.hpp"

#include <fmt/format.h>

#include "loader/speaker_proj.hpp"
#include "tensor/conv.hpp"
#include "tensor/ops.hpp"
#include "tts_model/limits.hpp"

namespace vtts::tts_model {

using tensor::Result;
using tensor::Tensor;

std::string_view speaker_codec_prefix(const TTSConfig& config) noexcept {
  return config.speaker_mimi ? std::string_view(config.speaker_mimi->prefix) : std::string_view("mimi");
}

Result<MimiEnc> MimiEnc::load(const tensor::WeightPath& weights, const TTSConfig& config) {
  // Limits are checked before any weight is read, so an oversized section fails naming its key
  // rather than in allocation.
  TENSOR_CHECK(check_limits(config));
  const mimi::MimiConfig& codec = config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi;
  const mimi::MimiConfig resolved = TTSConfig::mimi_with_gelu(config, codec);
  const std::string_view prefix = speaker_codec_prefix(config);
  // Only cloning runs the encoder, and most processes never clone: its
  // weights are checked now and packed by the first encoding.
  const tensor::DeferPacking defer;
  TENSOR_TRY(auto encoder, mimi::MimiEncoder::load(weights.pp(prefix), resolved));
  if (!weights.contains(loader::speaker_proj_name))
    return tensor::fail(fmt::format(
        "checkpoint has a speaker encoder under `{}` but no speaker projection (`{}`), which voice cloning needs. A "
        "GGUF written by an older `quantize --no-mimi-encoder` dropped it: regenerate the GGUF from the safetensors "
        "checkpoint.",
        prefix, loader::speaker_proj_name));
  // The projection must be d_model by speaker_latent_dim; any other shape fails in get.
  TENSOR_TRY(Tensor proj, weights.get(loader::speaker_proj_name,
                                      tensor::Shape{config.flow_lm.d_model, loader::speaker_latent_dim(config)}));
  return MimiEnc(std::move(proj), std::move(encoder), resolved.sample_rate);
}

Result<Tensor> MimiEnc::encode_audio(const Tensor& pcm) const {
  TENSOR_TRY(Tensor z, encoder_.encode_to_latent(pcm));
  TENSOR_TRY(z, z.transpose(1, 2));
  TENSOR_TRY(z, z.contiguous());
  return tensor::linear(z, speaker_proj_);
}

}  // namespace vtts::tts_model
