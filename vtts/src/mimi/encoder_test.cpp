/*
 * Tests for MimiEncoder built from small generated checkpoints held in memory. Each test loads an
 * encoder through load_encoder and encodes random recordings. The tests check: output shapes and
 * zero padding to whole frames; bitwise determinism and independence of batch rows; the SEANet
 * strides and the latent-rate stage implied by the config; refusal of bad input; and that the
 * encoder accepts what the decoder from the same checkpoint produces.
 */
#include "mimi/encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "checkpoint/checkpoint_gen.hpp"
#include "mimi/decoder.hpp"
#include "tensor/ops.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/random_weights.hpp"

namespace vtts::mimi {
namespace {

using checkpoint_gen::CheckpointSpec;
using tensor::Shape;
using tensor::Tensor;

// Derives the codec config with its `gelu` filled in, then loads from the checkpoint's "mimi"
// prefix; a failure at either step comes back as the Result's error.
tensor::Result<MimiEncoder> load_encoder(const CheckpointSpec& spec) {
  TENSOR_TRY(auto ck, testing::in_memory_checkpoint(spec));
  const MimiConfig config = tts_model::TTSConfig::mimi_with_gelu(ck.config, ck.config.mimi);
  return MimiEncoder::load(ck.store.root().pp("mimi"), config);
}

// The seed is fixed so every test gets the same input for the same arguments.
Tensor recording(uint64_t batch, uint64_t channels, uint64_t samples, uint64_t seed = 3) {
  testing::Rng rng(seed);
  return testing::random_tensor(rng, Shape{batch, channels, samples}, 0.5f);
}

TEST(MimiEncoder, PadsRecordingsToWholeFrames) {
  auto enc = load_encoder(checkpoint_gen::tiny());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  ASSERT_EQ(enc->frame_size(), 1920u);
  ASSERT_EQ(enc->latent_dim(), 16u);
  struct Case {
    uint64_t samples;
    uint64_t frames;
  } cases[] = {{1920, 1}, {3 * 1920, 3}, {3 * 1920 + 1, 4}, {100, 1}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const Tensor pcm = recording(1, 1, c.samples);
    auto z = enc->encode_to_latent(pcm);
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    EXPECT_EQ(z->shape(), (Shape{1, 16, c.frames}));
    for (float v : z->to_vec()) ASSERT_TRUE(std::isfinite(v));

    // The padding is zeros after the samples: the same as encoding them padded.
    const uint64_t padded = c.frames * 1920;
    // When the count is already a whole number of frames (1920 and 5760), no zeros are appended
    // and the comparison only re-encodes the same input.
    Tensor explicit_pcm = pcm;
    if (padded > c.samples) {
      const std::array<Tensor, 2> parts{pcm, Tensor::zeros(Shape{1, 1, padded - c.samples}).value()};
      explicit_pcm = tensor::cat(parts, 2).value();
    }
    auto z_explicit = enc->encode_to_latent(explicit_pcm);
    ASSERT_TRUE(z_explicit.has_value());
    // Exact float equality: implicit and explicit padding must give identical bits, not just close
    // values.
    EXPECT_EQ(z->to_vec(), z_explicit->to_vec());
  }
}

TEST(MimiEncoder, EncodingIsDeterministicAndPerBatchRow) {
  auto enc = load_encoder(checkpoint_gen::tiny());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  // 2 * 1920 + 500 = 4340 samples pads to 3 frames, across two batch rows.
  const Tensor pcm = recording(2, 1, 2 * 1920 + 500);
  auto a = enc->encode_to_latent(pcm);
  auto b = enc->encode_to_latent(pcm);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_vec(), b->to_vec());
  // Row 1 encoded alone must equal row 1 of the batched result bit for bit, so rows never mix.
  auto row1 = enc->encode_to_latent(pcm.narrow(0, 1, 1).value().contiguous().value());
  ASSERT_TRUE(row1.has_value());
  EXPECT_EQ(a->narrow(0, 1, 1).value().contiguous().value().to_vec(), row1->to_vec());
}

TEST(MimiEncoder, LayerStridesReverseTheRatios) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  // The ratios multiply to 960. The asserted latent-rate stride of 2 brings this to 2 * 960 = 1920
  // samples per frame, so 2 * 1920 samples give 2 frames.
  spec.codec.ratios = {8, 6, 5, 4};
  auto enc = load_encoder(spec);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  const std::array<uint64_t, 4> encoder_strides{4, 5, 6, 8};
  ASSERT_EQ(enc->encoder().layers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(enc->encoder().layers[i].downsample.stride(), encoder_strides[i]);
    // Each encoder layer's kernel is twice its stride.
    EXPECT_EQ(enc->encoder().layers[i].downsample.kernel_size(), 2 * encoder_strides[i]);
  }
  ASSERT_TRUE(enc->downsample().has_value());
  EXPECT_EQ(enc->downsample()->conv().stride(), 2u);
  auto z = enc->encode_to_latent(recording(1, 1, 2 * 1920));
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  EXPECT_EQ(z->shape(), (Shape{1, 16, 2}));
}

TEST(MimiEncoder, LatentWidthAndDownsampleGrouping) {
  struct Case {
    const char* name;
    double frame_rate;
    std::optional<uint64_t> inner_dim;
    bool channel_wise;
    uint64_t latent_dim;
    bool has_downsample;
    uint64_t samples;
    uint64_t frames;
  } cases[] = {
      {"inner_dim narrows the latents", 12.5, 8, false, 8, true, 2 * 1920, 2},
      {"channel-wise downsampling", 12.5, std::nullopt, true, 16, true, 2 * 1920, 2},
      {"rates match: no downsampling, inner_dim unused", 200.0, 8, true, 16, false, 4 * 120, 4},
  };
  // In the third case the frame rate of 200 already matches the SEANet rate, so there is no
  // downsample stage. A frame is then 120 samples, and the latents keep the full width of 16 even
  // though inner_dim is 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointSpec spec = checkpoint_gen::tiny();
    spec.codec.frame_rate = c.frame_rate;
    spec.codec.inner_dim = c.inner_dim;
    spec.codec.downsample_channel_wise = c.channel_wise;
    auto enc = load_encoder(spec);
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    EXPECT_EQ(enc->latent_dim(), c.latent_dim);
    ASSERT_EQ(enc->downsample().has_value(), c.has_downsample);
    if (c.has_downsample) {
      // A channel-wise downsample has one input channel per group; otherwise each output sees all
      // 16 input channels.
      const uint64_t per_group = c.channel_wise ? 1 : 16;
      EXPECT_EQ(enc->downsample()->conv().weight().shape(), (Shape{c.latent_dim, per_group, 32}));
    }
    auto z = enc->encode_to_latent(recording(1, 1, c.samples));
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    EXPECT_EQ(z->shape(), (Shape{1, c.latent_dim, c.frames}));
  }
}

TEST(MimiEncoder, RefusesEmptyAndMisshapedRecordings) {
  auto enc = load_encoder(checkpoint_gen::tiny());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  // Zero samples are refused with this exact message, not padded to one frame.
  auto empty = enc->encode_to_latent(recording(1, 1, 0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "cannot encode an empty recording: it has no samples");
  // A rank-2 tensor without a channel axis is refused, as is a two-channel recording for this
  // single-channel checkpoint.
  EXPECT_FALSE(enc->encode_to_latent(Tensor::zeros(Shape{1, 1920}).value()).has_value());
  EXPECT_FALSE(enc->encode_to_latent(recording(1, 2, 1920)).has_value());
}

// The decoder's codec can encode what it decodes: a smoke test that both
// halves agree on one configuration's sizes.
TEST(MimiEncoder, EncodesWhatTheDecoderProduces) {
  auto ck = testing::in_memory_checkpoint(checkpoint_gen::tiny());
  ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
  const MimiConfig config = tts_model::TTSConfig::mimi_with_gelu(ck->config, ck->config.mimi);
  auto dec = MimiDecoder::load(ck->store.root().pp("mimi"), config);
  auto enc = MimiEncoder::load(ck->store.root().pp("mimi"), config);
  ASSERT_TRUE(dec && enc);
  auto state = dec->init_state(1, 0);
  testing::Rng rng(5);
  // Three random latent frames are decoded to audio; re-encoding must give three frames again, so
  // the decoder's samples per frame match the encoder's frame_size.
  auto pcm = dec->decode_from_latent_step(testing::random_tensor(rng, Shape{1, 16, 3}, 1.0f), *state);
  ASSERT_TRUE(pcm.has_value());
  auto z = enc->encode_to_latent(*pcm);
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  EXPECT_EQ(z->shape(), (Shape{1, 16, 3}));
}

}  // namespace
}  // namespace vtts::mimi
