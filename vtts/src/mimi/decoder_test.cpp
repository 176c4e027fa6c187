/*
 * Tests the codec decoder against in-memory checkpoints generated from a spec. load_decoder builds
 * the checkpoint, derives the codec config and loads the decoder. Each test then makes a state
 * with init_state and feeds latent frames to decode_from_latent_step, which advances that state,
 * so every output depends on all earlier calls on the same state. The tests cover: the frame-size
 * arithmetic; bit-identical audio however the frames are split across calls; copied states that
 * run on independently; the GELU choice; the optional projection and quantizer bias; and the exact
 * error text for foreign states, bad input and bad configs.
 */
#include "mimi/decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "checkpoint/checkpoint_gen.hpp"
#include "tensor/ops.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/random_weights.hpp"

namespace vtts::mimi {
namespace {

using checkpoint_gen::CheckpointSpec;
using tensor::Shape;
using tensor::Tensor;

// Bundles the checkpoint, the edited config and the loaded decoder, so that one Result gives a
// test all three.
struct Loaded {
  testing::InMemoryCheckpoint checkpoint;
  MimiConfig config;
  MimiDecoder decoder;
};

// drop names weights to leave out of the checkpoint, so the load fails on them. edit, if given,
// changes the config after mimi_with_gelu and before MimiDecoder::load, so config checks fail
// inside load. The first failure comes back through TENSOR_TRY.
tensor::Result<Loaded> load_decoder(const CheckpointSpec& spec, const std::vector<std::string_view>& drop = {},
                                    void (*edit)(MimiConfig&) = nullptr) {
  TENSOR_TRY(auto ck, testing::in_memory_checkpoint(spec, drop));
  MimiConfig config = tts_model::TTSConfig::mimi_with_gelu(ck.config, ck.config.mimi);
  if (edit) edit(config);
  TENSOR_TRY(auto decoder, MimiDecoder::load(ck.store.root().pp("mimi"), config));
  return Loaded{std::move(ck), std::move(config), std::move(decoder)};
}

// Seeded random latents of shape (batch, dim, frames). Equal seeds give equal values, so separate
// calls can be compared; the default seed is 7.
Tensor latents(uint64_t batch, uint64_t dim, uint64_t frames, uint64_t seed = 7) {
  testing::Rng rng(seed);
  return testing::random_tensor(rng, Shape{batch, dim, frames}, 1.0f);
}

// One decode step. On failure it records a non-fatal expectation and returns an empty vector, so
// the caller's comparisons fail instead of dereferencing an error.
std::vector<float> decode_all(const MimiDecoder& dec, MimiDecoderState& state, const Tensor& x) {
  auto pcm = dec.decode_from_latent_step(x, state);
  EXPECT_TRUE(pcm.has_value()) << pcm.error().to_string();
  return pcm ? pcm->to_vec() : std::vector<float>{};
}

// Samples per frame come from sample rate over frame rate. At 24 kHz and 12.5 fps that is 24000 /
// 12.5 = 1920. Ratios 6 5 4 multiply to 120, so an upsampling tail of stride 1920 / 120 = 16 makes
// up the rest. With 8 6 5 4 (960) the tail's stride is 2. At 200 fps, 24000 / 200 = 120 already
// matches the ratios, so there is no tail.
TEST(MimiDecoder, SamplesPerFrameFollowRatesAndRatios) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ratios;
    double frame_rate;
    uint64_t residual_layers;
    std::optional<uint64_t> upsample_stride;
    uint64_t samples_per_frame;
  } cases[] = {
      {"24 kHz, 12.5 fps, ratios 6 5 4", {6, 5, 4}, 12.5, 1, 16, 1920},
      {"24 kHz, 12.5 fps, ratios 8 6 5 4", {8, 6, 5, 4}, 12.5, 1, 2, 1920},
      {"rates match: no upsampling", {6, 5, 4}, 200.0, 1, std::nullopt, 120},
      {"rates within 0.01: no upsampling", {6, 5, 4}, 200.009, 1, std::nullopt, 120},
      {"no residual blocks", {6, 5, 4}, 12.5, 0, 16, 1920},
      {"no ratios", {}, 12.5, 1, 1920, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointSpec spec = checkpoint_gen::tiny();
    spec.codec.ratios = c.ratios;
    spec.codec.frame_rate = c.frame_rate;
    spec.codec.n_residual_layers = c.residual_layers;
    spec.codec_encoder = false;
    auto loaded = load_decoder(spec);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const MimiDecoder& dec = loaded->decoder;
    EXPECT_EQ(dec.samples_per_frame(), c.samples_per_frame);
    // The tail exists exactly when a stride is expected, and its kernel is twice its stride.
    ASSERT_EQ(dec.upsample().has_value(), c.upsample_stride.has_value());
    if (c.upsample_stride) {
      EXPECT_EQ(dec.upsample()->convtr().stride(), *c.upsample_stride);
      EXPECT_EQ(dec.upsample()->convtr().kernel_size(), 2 * *c.upsample_stride);
    }
    EXPECT_EQ(dec.decoder().layers.size(), c.ratios.size());
    for (size_t i = 0; i < c.ratios.size(); ++i) {
      EXPECT_EQ(dec.decoder().layers[i].upsample.stride(), c.ratios[i]);
      EXPECT_EQ(dec.decoder().layers[i].residual_blocks.size(), c.residual_layers);
    }

    // Two latent frames must give one channel of 2 × samples_per_frame finite samples, whatever
    // the layout.
    auto state = dec.init_state(1, 0);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->upsample.has_value(), c.upsample_stride.has_value());
    auto pcm = dec.decode_from_latent_step(latents(1, 16, 2), *state);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().to_string();
    EXPECT_EQ(pcm->shape(), (Shape{1, 1, 2 * c.samples_per_frame}));
    for (float v : pcm->to_vec()) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(MimiDecoder, FramesInOneCallEqualSingleCalls) {
  // Context 20 positions = 1.25 frames at 16 positions a frame: the window is
  // exceeded from the second frame on.
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  auto loaded = load_decoder(spec);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const MimiDecoder& dec = loaded->decoder;
  const uint64_t frames = 5;
  // Batches of one and two check that per-row state is kept apart in both decoding ways.
  for (uint64_t batch : {1, 2}) {
    SCOPED_TRACE(batch);
    const Tensor x = latents(batch, 16, frames);
    auto whole_state = dec.init_state(batch, 0);
    ASSERT_TRUE(whole_state.has_value());
    auto whole = dec.decode_from_latent_step(x, *whole_state);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    ASSERT_EQ(whole->shape(), (Shape{batch, 1, frames * 1920}));

    // With split 2, the last call gets the one leftover frame (min(split, frames - f) = 1 at f =
    // 4), so an odd tail is exercised.
    for (uint64_t split : {1, 2}) {
      SCOPED_TRACE(split);
      auto state = dec.init_state(batch, 0);
      ASSERT_TRUE(state.has_value());
      std::vector<Tensor> parts;
      for (uint64_t f = 0; f < frames; f += split) {
        const uint64_t n = std::min(split, frames - f);
        // The slice along the frame axis is made contiguous before decoding.
        auto pcm = dec.decode_from_latent_step(x.narrow(2, f, n).value().contiguous().value(), *state);
        ASSERT_TRUE(pcm.has_value()) << pcm.error().to_string();
        parts.push_back(*pcm);
      }
      auto joined = tensor::cat(parts, 2);
      ASSERT_TRUE(joined.has_value());
      // Bit for bit: how many frames one call decodes must not change the audio.
      EXPECT_EQ(joined->to_vec(), whole->to_vec());
    }
  }
}

// The state behaves as a value. After three frames it is copied, and the copy is stepped twice.
// The source, stepped afterwards with the same frames, must give identical audio, so the copy
// shares nothing the source reads.
TEST(MimiDecoder, CopiedStateContinuesIdenticallyAndIndependently) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  auto loaded = load_decoder(spec);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const MimiDecoder& dec = loaded->decoder;
  const Tensor x = latents(1, 16, 6);
  auto frame = [&](uint64_t f) { return x.narrow(2, f, 1).value().contiguous().value(); };

  auto state = dec.init_state(1, 0);
  ASSERT_TRUE(state.has_value());
  // Taken before any decoding, so it keeps the initial state.
  const MimiDecoderState fresh = *state;
  for (uint64_t f = 0; f < 3; ++f) decode_all(dec, *state, frame(f));

  MimiDecoderState copy = *state;
  const auto from_copy = decode_all(dec, copy, frame(3));
  const auto from_copy_next = decode_all(dec, copy, frame(4));
  // Stepping the copy left the source where it was.
  EXPECT_EQ(decode_all(dec, *state, frame(3)), from_copy);
  EXPECT_EQ(decode_all(dec, *state, frame(4)), from_copy_next);

  // A copy of the fresh state decodes as the fresh state did.
  MimiDecoderState again = fresh;
  // A newly made state is the reference for what the saved fresh copy should produce.
  auto replay = dec.init_state(1, 0);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(decode_all(dec, again, frame(0)), decode_all(dec, *replay, frame(0)));
}

// Tanh and erf GELU must give different audio. Setting the config's layer scale to 0.5 must leave
// the output equal to plain erf. A GELU absent from both the spec and the config must load as Erf.
TEST(MimiDecoder, GeluFormMattersAndLayerScaleValueDoesNot) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  spec.codec.gelu = "tanh";
  auto tanh = load_decoder(spec);
  spec.codec.gelu = "erf";
  auto erf = load_decoder(spec);
  auto erf_scaled = load_decoder(spec, {}, [](MimiConfig& c) { c.transformer_layer_scale = 0.5; });
  spec.codec.gelu.reset();  // absent counts as erf at this load
  auto absent = load_decoder(spec, {}, [](MimiConfig& c) { c.gelu.reset(); });
  ASSERT_TRUE(tanh && erf && erf_scaled && absent);
  EXPECT_EQ(tanh->decoder.decoder_transformer().transformer().layers()[0].gelu, transformer::Gelu::Tanh);
  EXPECT_EQ(absent->decoder.decoder_transformer().transformer().layers()[0].gelu, transformer::Gelu::Erf);

  // All four decoders decode the same two frames from fresh states, so only the loading differs.
  const Tensor x = latents(1, 16, 2);
  auto run = [&](const MimiDecoder& dec) {
    auto state = dec.init_state(1, 0);
    EXPECT_TRUE(state.has_value());
    return decode_all(dec, *state, x);
  };
  const auto erf_pcm = run(erf->decoder);
  EXPECT_NE(run(tanh->decoder), erf_pcm);
  EXPECT_EQ(run(erf_scaled->decoder), erf_pcm);
  EXPECT_EQ(run(absent->decoder), erf_pcm);
}

// A decoder dimension of 12, unlike the width of 16, adds an output projection on the transformer
// and makes the input conv take 12 channels. The quantizer is loaded without a bias, with weight
// shape {16, 8, 1}. One frame still decodes to 1920 samples.
TEST(MimiDecoder, DecoderDimensionAndOptionalQuantizerBias) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  spec.quantizer_bias = false;
  spec.codec.decoder_dimension = 12;
  auto loaded = load_decoder(spec);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const MimiDecoder& dec = loaded->decoder;
  EXPECT_FALSE(dec.quantizer().bias().has_value());
  EXPECT_EQ(dec.quantizer().weight().shape(), (Shape{16, 8, 1}));
  ASSERT_EQ(dec.decoder_transformer().output_projs().size(), 1u);
  EXPECT_TRUE(dec.decoder_transformer().output_projs()[0].has_value());
  EXPECT_EQ(dec.decoder().input_conv.in_channels(), 12u);
  auto state = dec.init_state(1, 0);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(decode_all(dec, *state, latents(1, 16, 1)).size(), 1920u);

  // Without a decoder dimension the projection slot is empty and the input conv takes the full 16
  // channels.
  spec.codec.decoder_dimension.reset();
  auto plain = load_decoder(spec);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_FALSE(plain->decoder.decoder_transformer().output_projs()[0].has_value());
  EXPECT_EQ(plain->decoder.decoder().input_conv.in_channels(), 16u);
}

// Each case takes a copy of a fresh state and changes its structure, or passes malformed latents.
// The error must state the count that differs, or the shape received.
TEST(MimiDecoder, RefusesForeignStatesAndBadInput) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  auto loaded = load_decoder(spec);
  CheckpointSpec other = spec;
  other.codec.ratios = {8, 6, 5, 4};
  auto other_loaded = load_decoder(other);
  ASSERT_TRUE(loaded && other_loaded);
  const MimiDecoder& dec = loaded->decoder;
  const MimiDecoderState fresh = dec.init_state(1, 0).value();

  struct Case {
    const char* name;
    MimiDecoderState state;
    Tensor x;
    std::string message;
  };
  // Each case removes one part: the upsampling tail, all transformer layers, or the residual
  // blocks of SEANet layer 1.
  MimiDecoderState no_upsample = fresh;
  no_upsample.upsample.reset();
  MimiDecoderState short_transformer = fresh;
  short_transformer.transformer.layers.clear();
  MimiDecoderState no_blocks = fresh;
  no_blocks.decoder.layers[1].residual_blocks.clear();
  const Case cases[] = {
      {"state of a four-layer decoder", other_loaded->decoder.init_state(1, 0).value(), latents(1, 16, 1),
       "this codec decoder state was not made by this decoder: it has 4 SEANet layers where the decoder has 3"},
      {"state without the upsampling tail", no_upsample, latents(1, 16, 1),
       "this codec decoder state was not made by this decoder: it has 0 upsampling tails where the decoder has 1"},
      {"state without transformer layers", short_transformer, latents(1, 16, 1),
       "this codec decoder state was not made by this decoder: it has 0 transformer layers where the decoder has 1"},
      {"state without residual blocks", no_blocks, latents(1, 16, 1),
       "this codec decoder state was not made by this decoder: it has 0 residual blocks in SEANet layer 1 where the "
       "decoder has 1"},
      {"no frames", fresh, latents(1, 16, 0),
       "the codec decoder takes latent frames (batch, 16, frames) with at least one frame; got [1, 16, 0]"},
      {"wrong width", fresh, latents(1, 8, 1),
       "the codec decoder takes latent frames (batch, 16, frames) with at least one frame; got [1, 8, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is needed because decoding takes the state by mutable reference, while the cases are
    // const.
    MimiDecoderState state = c.state;
    auto pcm = dec.decode_from_latent_step(c.x, state);
    ASSERT_FALSE(pcm.has_value());
    EXPECT_EQ(pcm.error().to_string(), c.message);
  }
  MimiDecoderState state = fresh;
  // A rank-2 input is refused before the state is used.
  auto rank2 = dec.decode_from_latent_step(tensor::Tensor::zeros(Shape{16, 1}).value(), state);
  EXPECT_FALSE(rank2.has_value());
  // A step with another batch size than the state's fails too.
  auto batch2 = dec.decode_from_latent_step(latents(2, 16, 1), state);
  EXPECT_FALSE(batch2.has_value());
}

// A dropped weight must appear by its full path in the error. compress 0 is outside 1 to 8. Three
// heads do not divide the width 16. Ratios of 2^40 each multiply to 2^80, which is past 64 bits.
TEST(MimiDecoder, LoadFailuresNameTheCulprit) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.codec_encoder = false;
  auto missing = load_decoder(spec, {"mimi.decoder.model.5.convtr.weight"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("mimi.decoder.model.5.convtr.weight"), std::string::npos)
      << missing.error().to_string();

  auto compress = load_decoder(spec, {}, [](MimiConfig& c) { c.compress = 0; });
  ASSERT_FALSE(compress.has_value());
  EXPECT_EQ(compress.error().to_string(), "the config's SEANet compress is 0; it must be from 1 to 8");

  auto heads = load_decoder(spec, {}, [](MimiConfig& c) { c.transformer_num_heads = 3; });
  ASSERT_FALSE(heads.has_value());
  EXPECT_EQ(heads.error().to_string(), "the config's 3 attention heads do not divide its width 16");

  auto overflow = load_decoder(spec, {}, [](MimiConfig& c) { c.ratios = {1ull << 40, 1ull << 40}; });
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().to_string().find("multiply past 64 bits"), std::string::npos);
}

}  // namespace
}  // namespace vtts::mimi
