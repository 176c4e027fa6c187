#pragma once
// The voice-prompt encoder: a recording to the voice prompt that primes the
// speech model (TTSModel::prompt_audio). The codec encoder makes latent
// frames and the speaker projection maps them to the flow model's width. One
// encoder serves every weight type; all 32-bit float.
#include <string_view>

#include "mimi/encoder.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tts_model/config.hpp"

namespace vtts::tts_model {

class MimiEnc {
 public:
  // Loads the codec encoder under speaker_mimi's prefix with its codec
  // section, else under "mimi" with the root's `mimi` (GELU resolved as the
  // model does), then "flow_lm.speaker_proj_weight" (d_model, latent width),
  // which must be present: without it voice cloning cannot work. Every
  // tensor is read and checked here; the convolutions' weights are packed by
  // the first encoding.
  [[nodiscard]] static tensor::Result<MimiEnc> load(const tensor::WeightPath& weights, const TTSConfig& config);

  // pcm (batch, 1, samples) at sample_rate(): (batch, frames, d_model), frames
  // counting the recording padded with zeros to whole codec frames.
  [[nodiscard]] tensor::Result<tensor::Tensor> encode_audio(const tensor::Tensor& pcm) const;

  // The rate recordings must have; the encoder does not resample.
  uint64_t sample_rate() const noexcept { return sample_rate_; }
  const mimi::MimiEncoder& encoder() const noexcept { return encoder_; }
  const tensor::Tensor& speaker_proj() const noexcept { return speaker_proj_; }

 private:
  MimiEnc(tensor::Tensor speaker_proj, mimi::MimiEncoder encoder, uint64_t sample_rate)
      : speaker_proj_(std::move(speaker_proj)), encoder_(std::move(encoder)), sample_rate_(sample_rate) {}

  tensor::Tensor speaker_proj_;  // (d_model, latent width)
  mimi::MimiEncoder encoder_;
  uint64_t sample_rate_ = 0;
};

// The prefix of the voice encoder's tensors: speaker_mimi's, else "mimi".
std::string_view speaker_codec_prefix(const TTSConfig& config) noexcept;

}  // namespace vtts::tts_model
