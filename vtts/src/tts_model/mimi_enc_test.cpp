/*
 * Checks the voice-prompt encoder against generated in-memory checkpoints. It checks that the
 * encoder loads with the expected rate and projection shape, pads recordings to whole codec
 * frames, and follows a speaker codec section's prefix and latent width. It also checks that a
 * checkpoint without the speaker projection is refused, as is an empty or misshapen recording. The
 * first test feeds an encoded prompt into a loaded TTSModel to show that the shapes fit and to
 * count the positions each call writes.
 */
#include "tts_model/mimi_enc.hpp"

#include <gtest/gtest.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "flow_lm/rng.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/random_weights.hpp"
#include "tts_model/tts_model.hpp"

namespace vtts::tts_model {
namespace {

using checkpoint_gen::CheckpointSpec;
using tensor::Shape;
using tensor::Tensor;

// A (1, 1, samples) random recording. A fixed seed gives the same samples on every call, so only
// the seed separates the two recordings in the first test.
Tensor recording(uint64_t samples, uint64_t seed = 21) {
  testing::Rng rng(seed);
  return testing::random_tensor(rng, Shape{1, 1, samples}, 0.3f);
}

TEST(MimiEnc, AVoiceEncodedFromARecordingPrimesTheModel) {
  auto ck = testing::in_memory_checkpoint(checkpoint_gen::tiny());
  ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
  auto enc = MimiEnc::load(ck->store.root(), ck->config);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  EXPECT_EQ(enc->sample_rate(), 24000u);
  EXPECT_EQ(enc->speaker_proj().shape(), (Shape{256, 16}));

  // Two and a half frames of audio: padded to three.
  auto prompt = enc->encode_audio(recording(2 * 1920 + 960));
  ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
  ASSERT_EQ(prompt->shape(), (Shape{1, 3, 256}));

  auto model = TTSModel::load(ck->store.root(), nullptr, ck->config, {}, weight_type::WeightType::F32);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  // A budget of 16 key/value positions covers the 3 voice, 2 text and 1 generated positions
  // written below.
  TTSState state = model->init_flow_lm_state(1, 16).value();
  ASSERT_TRUE(model->prompt_audio(state, *prompt).has_value());
  // Three frames write exactly three positions, so the tiny checkpoint puts no speaker sink in
  // front of them.
  EXPECT_EQ(filled_positions(state), 3u);
  ASSERT_TRUE(model->prompt_text(state, std::vector<uint32_t>{3, 4}).has_value());
  auto rng = flow_lm::NormalRng::create(1, 0.7f).value();
  auto step = model->generate_step(state, flow_lm::StepInput::bos(1), rng);
  ASSERT_TRUE(step.has_value()) << step.error().to_string();
  // 3 voice positions + 2 text tokens (no transcript sink adds a sixth before them) + 1 generated
  // frame = 6.
  EXPECT_EQ(filled_positions(state), 6u);

  // Another recording primes the model differently.
  auto other = enc->encode_audio(recording(2 * 1920 + 960, 22));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->to_vec(), prompt->to_vec());
}

TEST(MimiEnc, SpeakerCodecSectionChoosesPrefixAndWidth) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  checkpoint_gen::CodecSize codec = spec.codec;
  codec.dimension = 24;
  codec.inner_dim = 12;
  codec.transformer_d_model = 24;
  spec.speaker_codec = std::make_pair(std::string("speaker_mimi"), codec);
  auto ck = testing::in_memory_checkpoint(spec);
  ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
  EXPECT_EQ(speaker_codec_prefix(ck->config), "speaker_mimi");
  auto enc = MimiEnc::load(ck->store.root(), ck->config);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  // The latent width follows the speaker section's inner_dim (12), not the root codec's, and the
  // projection's second axis follows it.
  EXPECT_EQ(enc->encoder().latent_dim(), 12u);
  EXPECT_EQ(enc->speaker_proj().shape(), (Shape{256, 12}));
  // 1920 samples are exactly one codec frame, so there is no padding and one prompt position.
  auto prompt = enc->encode_audio(recording(1920));
  ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
  EXPECT_EQ(prompt->shape(), (Shape{1, 1, 256}));
}

TEST(MimiEnc, RefusesMissingProjectionAndEmptyRecordings) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.flow.speaker_proj = false;
  auto ck = testing::in_memory_checkpoint(spec);
  ASSERT_TRUE(ck.has_value());
  auto missing = MimiEnc::load(ck->store.root(), ck->config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "checkpoint has a speaker encoder under `mimi` but no speaker projection (`flow_lm.speaker_proj_weight`), "
            "which voice cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: "
            "regenerate the GGUF from the safetensors checkpoint.");

  auto full = testing::in_memory_checkpoint(checkpoint_gen::tiny());
  ASSERT_TRUE(full.has_value());
  auto enc = MimiEnc::load(full->store.root(), full->config);
  ASSERT_TRUE(enc.has_value());
  auto empty = enc->encode_audio(recording(0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "cannot encode an empty recording: it has no samples");
  // A tensor with one axis lacks the (batch, 1, samples) layout and is refused as well.
  EXPECT_FALSE(enc->encode_audio(Tensor::zeros(Shape{1920}).value()).has_value());
}

}  // namespace
}  // namespace vtts::tts_model
