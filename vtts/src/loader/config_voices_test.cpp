/*
 * Tests load_config_voices, which turns the baked-in voices listed in a checkpoint's configuration
 * into named voice embeddings through the checkpoint's speaker projection. Each test builds a
 * checkpoint from a checkpoint_gen spec, either in memory or on disk. It reads the projection with
 * load_speaker_proj and then passes it to load_config_voices, the order the baked_voices helper
 * keeps. The tests check the projection arithmetic for both latent ranks, list order with repeated
 * names and shared tensors, the exact text of each error, the empty case without a projection, and
 * a whole legacy checkpoint whose every stored tensor must be consumed.
 */
#include "loader/config_voices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "conditioners/conditioners.hpp"
#include "loader/speaker_proj.hpp"
#include "loader/weights.hpp"
#include "tensor/ops.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "tts_model/mimi_enc.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::loader {
namespace {

using checkpoint_gen::BakedVoiceSpec;
using checkpoint_gen::CheckpointSpec;
using VoiceList = std::vector<std::pair<std::string, tensor::Tensor>>;

// Starts from the tiny spec so every field except the voice list keeps the generator's defaults;
// the moved vector replaces whatever baked voices that spec held.
CheckpointSpec with_voices(std::vector<BakedVoiceSpec> voices) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.baked_voices = std::move(voices);
  return spec;
}

// The baked-in voices of an in-memory checkpoint, read with its own speaker projection.
Result<VoiceList> baked_voices(const CheckpointSpec& spec) {
  auto ck = testing::in_memory_checkpoint(spec);
  // Checkpoint construction reports tensor errors, so they are wrapped into the loader's Error to
  // share one return type with the two loads below.
  if (!ck) return std::unexpected(Error::from_tensor(std::move(ck.error())));
  // The projection is read first because load_config_voices takes it as an argument; a checkpoint
  // without the weight gives an empty optional here, not an error.
  auto proj = load_speaker_proj(ck->store.root(), ck->config);
  if (!proj) return std::unexpected(std::move(proj.error()));
  return load_config_voices(ck->store.root(), ck->config, *proj);
}

TEST(LoadConfigVoices, ProjectsChannelsFirstLatentsOfEitherRank) {
  const CheckpointSpec spec = checkpoint_gen::tiny();
  // c is the channel count the generated projection takes, so latents shaped with it pass the
  // channel check.
  const uint64_t c = checkpoint_gen::voice_latent_dim(spec);
  // One stored name, so both ranks hold the same values.
  auto flat = baked_voices(with_voices({{.name = "a", .prefix = "voice.latents", .shape = {c, 5}}}));
  // The leading 1 is the batch that rank-2 latents gain by reshaping, so this rank reaches the
  // projection in the same layout as the [C, T] one.
  auto batched = baked_voices(with_voices({{.name = "a", .prefix = "voice.latents", .shape = {1, c, 5}}}));
  ASSERT_TRUE(flat.has_value()) << flat.error().to_string();
  ASSERT_TRUE(batched.has_value()) << batched.error().to_string();
  ASSERT_EQ(flat->size(), 1u);
  EXPECT_EQ(flat->front().first, "a");
  // Five frames of C channels come out as [1, 5, d_model]: time moves to the middle axis and the
  // projection maps C to the flow width.
  EXPECT_EQ(flat->front().second.shape(), (tensor::Shape{1, 5, spec.flow.d_model}));
  EXPECT_EQ(flat->front().second.to_vec(), batched->front().second.to_vec());

  // The embedding is latents^T times the projection's transpose.
  auto ck = testing::in_memory_checkpoint(with_voices({{.name = "a", .prefix = "voice.latents", .shape = {c, 5}}}));
  ASSERT_TRUE(ck.has_value());
  // A second checkpoint built from the same spec supplies the raw latents and weight, so this
  // check relies on the generator giving equal tensors for equal specs.
  auto latents = ck->store.get("voice.latents").value();
  auto proj = ck->store.get(speaker_proj_name).value();
  // latents [C, 5] transposed is [5, C]; times the [C, d_model] transpose it gives [5, d_model],
  // the unbatched form of [1, 5, d_model], so the flat element orders line up.
  auto want = latents.t().value().matmul(proj.t().value()).value();
  const auto got = flat->front().second.to_vec();
  const auto expected = want.to_vec();
  ASSERT_EQ(got.size(), expected.size());
  // A tolerance instead of equality, since the loader's linear and this matmul may sum in
  // different orders.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-4f) << i;
}

TEST(LoadConfigVoices, KeepsListOrderAndGivesEachEntryItsOwnEmbedding) {
  // Three entries: two read one stored tensor under different names, and a repeated name reads a
  // second tensor with 2 frames.
  auto voices = baked_voices(with_voices({
      {.name = "zed", .prefix = "voices.shared"},
      {.name = "amy", .prefix = "voices.shared"},
      {.name = "amy", .prefix = "voices.other", .frames = 2},
  }));
  ASSERT_TRUE(voices.has_value()) << voices.error().to_string();
  ASSERT_EQ(voices->size(), 3u);
  EXPECT_EQ((*voices)[0].first, "zed");
  EXPECT_EQ((*voices)[1].first, "amy");
  EXPECT_EQ((*voices)[2].first, "amy");
  // Entries sharing a prefix give equal embeddings, and entries sharing a name are kept apart, not
  // merged.
  EXPECT_EQ((*voices)[0].second.to_vec(), (*voices)[1].second.to_vec());
  // dim(1) is the frame axis of [1, T, D], so 2 frames prove the third entry read voices.other
  // instead of reusing the first amy.
  EXPECT_EQ((*voices)[2].second.dim(1), 2u);
}

TEST(LoadConfigVoices, NamesTheVoiceAndTensorOfABadEntry) {
  const uint64_t ch = checkpoint_gen::voice_latent_dim(checkpoint_gen::tiny());
  // The expected text quotes the voice name with its inner quotes escaped, so the name x "y" is
  // written as this raw literal.
  const std::string quoted_name = R"("x \"y\"")";
  // Each case gives the voices to bake, whether the checkpoint has a speaker projection, and the
  // exact error kind and text expected.
  const struct {
    std::vector<BakedVoiceSpec> voices;
    bool has_projection;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {{{.name = "a", .prefix = "v.ok"}, {.name = R"(x "y")", .prefix = "nope", .is_stored = false}},
       true,
       Error::Kind::InvalidData,
       "baked-in voice " + quoted_name + ": tensor `nope` not found in the weights"},
      {{{.name = "a", .prefix = "v", .shape = {2, ch, 3}}},
       true,
       Error::Kind::InvalidData,
       fmt::format("baked-in voice \"a\": tensor `v` has shape [2, {}, 3], expected [C, T] or [1, C, T]", ch)},
      {{{.name = "a", .prefix = "v", .shape = {ch}}},
       true,
       Error::Kind::InvalidData,
       fmt::format("baked-in voice \"a\": tensor `v` has shape [{}], expected [C, T] or [1, C, T]", ch)},
      {{{.name = "a", .prefix = "v", .shape = {1, 1, ch, 3}}},
       true,
       Error::Kind::InvalidData,
       fmt::format("baked-in voice \"a\": tensor `v` has shape [1, 1, {}, 3], expected [C, T] or [1, C, T]", ch)},
      {{{.name = "a", .prefix = "v", .shape = {ch + 1, 3}}},
       true,
       Error::Kind::InvalidData,
       fmt::format("`speaker_wavs` in baked-in voice \"a\" has {} channels but the speaker projection takes {}", ch + 1,
                   ch)},
      {{{.name = "a", .prefix = "v"}},
       false,
       Error::Kind::InvalidData,
       "baked-in voice \"a\" holds `speaker_wavs` latents, but this checkpoint has no speaker projection "
       "(`flow_lm.speaker_proj_weight`) to turn them into a voice embedding. A GGUF written by an older `quantize "
       "--no-mimi-encoder` dropped it: regenerate the GGUF from the safetensors checkpoint, or use a precomputed "
       "`emb` voice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    CheckpointSpec spec = with_voices(c.voices);
    // With speaker_proj false the generated checkpoint lacks the weight, which the last case needs
    // for its missing-projection message.
    spec.flow.speaker_proj = c.has_projection;
    auto voices = baked_voices(spec);
    // Every case must fail: a good entry such as "a" in the first case does not save a later bad
    // one.
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error().kind(), c.kind);
    EXPECT_EQ(voices.error().to_string(), c.message);
  }
}

TEST(LoadConfigVoices, WithoutVoicesNothingIsReadEvenWithoutAProjection) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.flow.speaker_proj = false;
  auto ck = testing::in_memory_checkpoint(spec);
  ASSERT_TRUE(ck.has_value());
  // Passing no projection is accepted here because no baked voice needs projecting, so the loader
  // returns an empty list instead of failing.
  auto voices = load_config_voices(ck->store.root(), ck->config, std::nullopt);
  ASSERT_TRUE(voices.has_value()) << voices.error().to_string();
  EXPECT_TRUE(voices->empty());
}

// What assembling a synthesizer reads, in its order, from a located legacy
// checkpoint with a separate speaker codec and baked-in voices: every tensor
// of the file is used or excused.
TEST(LoadConfigVoices, ALocatedLegacyCheckpointLoadsWhole) {
  velmur::testing::TempDir dir;
  CheckpointSpec spec = checkpoint_gen::tiny();
  // Adds a Q8_0 weight file so locate can choose it when the loop below asks for Q8_0.
  spec.gguf = {{"model.q8.gguf", tensor::quant::BlockType::Q8_0}};
  // With spec.voices emptied, the configuration's voice list holds just the two baked voices
  // asserted below.
  spec.voices.clear();
  spec.legacy_names = true;
  checkpoint_gen::CodecSize speaker = spec.codec;
  // Dimension 8 sets speaker_latent_dim to 8 unless an inner_dim overrides it, which is why the
  // guide voice is stored as [8, 4].
  speaker.dimension = 8;
  spec.speaker_codec = {{"speaker_mimi", speaker}};
  // narrator keeps the generator's default shape, which loads as 3 frames below, and carries a
  // pace condition; guide's 4 frames appear as [1, 4, d_model].
  spec.baked_voices = {{.name = "narrator", .prefix = "voices.narrator", .conditions = {{"pace", "1"}}},
                       {.name = "guide", .prefix = "voices.guide", .shape = {8, 4}}};
  ASSERT_TRUE(checkpoint_gen::write_checkpoint(dir.path(), spec).has_value());

  // Both quantizations are located from the one directory, so each file kind must load whole and
  // have every tensor consumed.
  for (const synth::Quant quant : {synth::Quant::F32, synth::Quant::Q8_0}) {
    SCOPED_TRACE(quant.to_string());
    auto ck = checkpoint::Checkpoint::locate(dir.path().string(), {.quant = quant});
    ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
    ASSERT_EQ(ck->config.voices.size(), 2u);
    EXPECT_EQ(ck->config.voices[0].conditions.at("pace"), "1");
    auto store = load_weights(ck->weights);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    // The model loads before the voices because its speaker_proj() supplies the projection handed
    // to load_config_voices.
    auto model = tts_model::TTSModel::load(store->root(), nullptr, ck->config, {}, quant.weight_type());
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    // The speaker codec's tensors sit under the speaker_mimi prefix given in the spec, apart from
    // the main codec.
    ASSERT_TRUE(store->contains("speaker_mimi.encoder.model.0.conv.weight"));
    ASSERT_TRUE(tts_model::MimiEnc::load(store->root(), ck->config).has_value());
    auto voices = load_config_voices(store->root(), ck->config, model->speaker_proj());
    ASSERT_TRUE(voices.has_value()) << voices.error().to_string();
    ASSERT_EQ(voices->size(), 2u);
    EXPECT_EQ((*voices)[0].second.shape(), (tensor::Shape{1, 3, spec.flow.d_model}));
    EXPECT_EQ((*voices)[1].second.shape(), (tensor::Shape{1, 4, spec.flow.d_model}));
    ASSERT_TRUE(conditioners::Conditioners::load(store->root().pp("flow_lm.condition_provider.conditioners"),
                                                 ck->config)
                    .has_value());
    // Runs last, after every component has read its tensors; any unread tensor that
    // is_unused_by_tts_model does not excuse makes it fail.
    auto used = store->check_all_used(is_unused_by_tts_model);
    EXPECT_TRUE(used.has_value()) << used.error().to_string();
  }
}

}  // namespace
}  // namespace vtts::loader
