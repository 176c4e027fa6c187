/*
 * Tests the renaming of legacy tensor names, the list of tensors the speech model may leave
 * unread, and load_weights. The first tests feed fixed tables of names to remap_key and
 * is_unused_by_tts_model. The load tests write a small generated checkpoint and load it through
 * load_weights. They build the speech model, voice encoder and conditioners from the store, then
 * compare the indexed names, the all-used check and the audio from a short seeded synthesis. The
 * last test covers how the file extension picks the reader and how missing files are reported.
 */
#include "loader/weights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_gen.hpp"
#include "conditioners/conditioners.hpp"
#include "flow_lm/rng.hpp"
#include "tts_model/mimi_enc.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::loader {
namespace {

namespace fs = std::filesystem;
using checkpoint_gen::CheckpointSpec;
using tts_model::TTSModel;
using weight_type::WeightType;
using velmur::testing::TempDir;

// Each case pairs a stored name with the name it must be indexed under, or nullopt when it must be
// dropped. One case shows that replacement resumes after each hit. In "mimi.model.model.x" the hit
// at 0 becomes "mimi.", the scan restarts at "model.x", finds no further "mimi.model.", and the
// result is "mimi.model.x". Another case shows that "flow_lm.flow_net." is left alone, because
// "flow_lm.flow." must be followed by a dot.
TEST(RemapKey, RenamesLegacyNamesAndDropsTrainingTensors) {
  const struct {
    std::string_view stored;
    std::optional<std::string_view> indexed;
  } cases[] = {
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight", "flow_lm.conditioner.embed.weight"},
      {"flow_lm.backbone.layers.0.linear1.weight", "flow_lm.transformer.layers.0.linear1.weight"},
      {"flow_lm.flow.res_blocks.0.in_ln.weight", "flow_lm.flow_net.res_blocks.0.in_ln.weight"},
      {"flow_lm.flow_net.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
      {"mimi.model.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.weight"},
      // Every occurrence, anywhere in the name, without overlaps.
      {"speaker_mimi.model.encoder.model.0.conv.weight", "speaker_mimi.encoder.model.0.conv.weight"},
      {"a.mimi.model.b.mimi.model.c", "a.mimi.b.mimi.c"},
      {"mimi.model.model.x", "mimi.model.x"},
      // The passes run in order, each on the result of the one before.
      {"flow_lm.backbone.flow_lm.flow.x", "flow_lm.transformer.flow_lm.flow_net.x"},
      // Dropped before any rename would apply.
      {"mimi.model.quantizer.vq.layers.0._codebook.embedding", std::nullopt},
      {"mimi.model.quantizer.logvar_proj.weight", std::nullopt},
      {"flow_lm.flow.w_s_t.weight", std::nullopt},
      {"flow_lm.transformer.layers.0.norm1.weight", "flow_lm.transformer.layers.0.norm1.weight"},
      {"emb", "emb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto got = remap_key(c.stored);
    // Presence is asserted before the value is read. A mismatch ends the test instead of
    // dereferencing an empty optional.
    ASSERT_EQ(got.has_value(), c.indexed.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.indexed);
    }
  }
}

// Round trip over every tensor the generator makes. Each current name is turned into its legacy
// form, and remap_key must give the current name back exactly.
TEST(RemapKey, UndoesTheGeneratorsLegacyNamesForEveryTensor) {
  auto weights = checkpoint_gen::make_weights(checkpoint_gen::tiny());
  ASSERT_TRUE(weights.has_value()) << weights.error().to_string();
  for (const auto& [name, t] : *weights) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remap_key(checkpoint_gen::legacy_name(name)), name);
  }
}

// The padding matches only as a whole name, so a longer name is not excused. The other entries
// match as prefixes with starts_with. "mimi.quantizerx" is excused because that prefix has no
// final dot. Bare "mimi.downsample" is not excused because that prefix requires one.
// "xmimi.encoder" fails because the match must be at the start.
TEST(IsUnusedByTtsModel, ExcusesOnlyTheEncoderSideAndTheSpeakerPadding) {
  const struct {
    std::string_view name;
    bool excused;
  } cases[] = {
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding", true},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding.x", false},
      {"mimi.quantizer.output_proj.weight", true},
      {"mimi.quantizerx", true},
      {"mimi.encoder.model.0.conv.weight", true},
      {"mimi.encoder_transformer.transformer.layers.0.linear1.weight", true},
      {"speaker_mimi.encoder.model.0.conv.weight", true},
      {"mimi.downsample.conv.conv.weight", true},
      {"mimi.downsample", false},
      {"mimi.decoder.model.0.conv.weight", false},
      {"flow_lm.speaker_proj_weight", false},
      {"xmimi.encoder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unused_by_tts_model(c.name), c.excused);
  }
}

// Everything a synthesizer loads from the weights: the speech model, the
// voice encoder and the conditioners.
struct FullLoad {
  // Empty when the speech model failed to load. The caller then stops on its assertion.
  std::optional<TTSModel> model;
  std::string unused;  // check_all_used's message, empty when it passes
};

// Loads all three readers from the one store before the all-used check. Tensors read by any of
// them then count as used, and the check reports only names none of them touched and
// is_unused_by_tts_model does not excuse.
FullLoad load_everything(const tensor::WeightStore& store, const tts_model::TTSConfig& config, WeightType type) {
  FullLoad out;
  auto model = TTSModel::load(store.root(), nullptr, config, {}, type);
  EXPECT_TRUE(model.has_value()) << model.error().to_string();
  // Without a speech model, the encoder, the conditioners and the all-used check are not
  // attempted.
  if (!model) return out;
  out.model.emplace(std::move(*model));
  auto enc = tts_model::MimiEnc::load(store.root(), config);
  EXPECT_TRUE(enc.has_value()) << enc.error().to_string();
  // The conditioners are read under this prefix in both the current and the remapped legacy names.
  auto cond = conditioners::Conditioners::load(store.root().pp("flow_lm.condition_provider.conditioners"), config);
  EXPECT_TRUE(cond.has_value()) << cond.error().to_string();
  // Keeps the error text, such as the two-name message checked at 316, so tests compare it as a
  // string.
  if (auto used = store.check_all_used(is_unused_by_tts_model); !used) out.unused = used.error().to_string();
  return out;
}

// A few frames of speech: voice prompt, text, steps and decoding, seeded.
std::vector<float> speak(const TTSModel& m) {
  // Every input here is fixed: the voice tensor, the token ids and the seeded generator. Two
  // models with the same weights must therefore give the same samples bit for bit.
  auto state = m.init_flow_lm_state(1, 16).value();
  auto voice = tensor::Tensor::full(tensor::Shape{1, 2, 256}, 0.25f).value();
  EXPECT_TRUE(m.prompt_audio(state, voice).has_value());
  EXPECT_TRUE(m.prompt_text(state, std::vector<uint32_t>{7, 8, 9}).has_value());
  auto decoder = m.mimi().init_state(1, 0).value();
  auto rng = flow_lm::NormalRng::create(5, 0.7f).value();
  std::vector<float> pcm;
  // The first step starts from the bos input. Each later step is fed the previous step's latent at
  // 248.
  auto input = flow_lm::StepInput::bos(1);
  for (int f = 0; f < 3; ++f) {
    auto step = m.generate_step(state, input, rng);
    EXPECT_TRUE(step.has_value()) << step.error().to_string();
    if (!step) break;
    // Each frame is decoded as soon as it is generated, always through the same decoder state, so
    // the samples continue from the previous frame's.
    const auto frame = m.decode_latent(step->latent, decoder).value().to_vec();
    pcm.insert(pcm.end(), frame.begin(), frame.end());
    input = flow_lm::StepInput::previous(step->latent);
  }
  return pcm;
}

// The spec is written twice, the second time with legacy names, so both directories hold the same
// weights under different names. Each is read both as F32 safetensors and as Q8_0 GGUF.
TEST(LoadWeights, LegacyNamedCheckpointSpeaksLikeTheSameWeightsUnderCurrentNames) {
  TempDir dir;
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.gguf = {{"model.q8.gguf", tensor::quant::BlockType::Q8_0}};
  spec.voices.clear();
  auto current = checkpoint_gen::write_checkpoint(dir / "current", spec);
  ASSERT_TRUE(current.has_value()) << current.error().to_string();
  spec.legacy_names = true;
  auto legacy = checkpoint_gen::write_checkpoint(dir / "legacy", spec);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(spec));
  ASSERT_TRUE(config.has_value());

  const struct {
    std::string_view file;
    WeightType type;
  } cases[] = {{"model.safetensors", WeightType::F32}, {"model.q8.gguf", WeightType::Q8_0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto a = load_weights(current->dir / c.file);
    auto b = load_weights(legacy->dir / c.file);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    // The legacy file also holds the speaker conditioner's padding; the
    // training-only tensors are not indexed at all.
    auto names = a->names();
    names.push_back("flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding");
    // The comparison expects names() in sorted order, so the extra name is sorted into place.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(b->names(), names);
    EXPECT_TRUE(b->contains("mimi.decoder.model.0.conv.weight"));
    // After remapping, the index holds only current names; the old form is not reachable.
    EXPECT_FALSE(b->contains("mimi.model.decoder.model.0.conv.weight"));

    FullLoad from_current = load_everything(*a, *config, c.type);
    FullLoad from_legacy = load_everything(*b, *config, c.type);
    ASSERT_TRUE(from_current.model && from_legacy.model);
    // Both checks are empty. The extra padding in the legacy file is excused by its exact name,
    // and the dropped training tensors were never indexed.
    EXPECT_EQ(from_current.unused, "");
    EXPECT_EQ(from_legacy.unused, "");
    const auto pcm = speak(*from_current.model);
    // 3 frames of 1920 samples each for this spec.
    EXPECT_EQ(pcm.size(), 3u * 1920);
    // Same samples bit for bit, so the renaming changed no weight and no tensor was left out.
    EXPECT_EQ(speak(*from_legacy.model), pcm);
  }
}

TEST(LoadWeights, UnreadTensorsFailTheAllUsedCheckUnlessExcused) {
  TempDir dir;
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.gguf.clear();
  spec.voices.clear();
  spec.legacy_names = true;
  // These are stored under legacy names. "mimi.model.encoder.extra" becomes "mimi.encoder.extra",
  // which the "mimi.encoder" prefix excuses. The vq tensor is dropped by remap_key, and
  // "speaker_mimi." is excused. That leaves exactly two unread names in the message.
  spec.extra_tensors = {
      "flow_lm.zz_extra.weight",
      "mimi.downsample",                  // no final dot: not excused
      "mimi.model.encoder.extra",         // excused under its new name
      "mimi.model.quantizer.vq.extra",    // never indexed
      "speaker_mimi.anything",
  };
  auto files = checkpoint_gen::write_checkpoint(dir.path(), spec);
  ASSERT_TRUE(files.has_value()) << files.error().to_string();
  auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(spec));
  ASSERT_TRUE(config.has_value());
  auto store = load_weights(files->safetensors);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  FullLoad loaded = load_everything(*store, *config, WeightType::F32);
  EXPECT_EQ(loaded.unused, R"(2 unused tensors ["flow_lm.zz_extra.weight", "mimi.downsample"])");
  // lift turns the tensor library's failure into the loader Error, whose kind stays Tensor.
  auto err = lift(store->check_all_used(is_unused_by_tts_model));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), Error::Kind::Tensor);
}

// load_weights picks GGUF only when the extension is exactly ".gguf". Anything else, including no
// extension, goes to the safetensors reader. A missing file must come back as an Io error of
// category NotFound whose message names the file.
TEST(LoadWeights, ChoosesTheReaderByTheExactExtensionAndReportsMissingFiles) {
  TempDir dir;
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.gguf = {{"model.q8.gguf", tensor::quant::BlockType::Q8_0}};
  spec.voices.clear();
  auto files = checkpoint_gen::write_checkpoint(dir.path(), spec);
  ASSERT_TRUE(files.has_value()) << files.error().to_string();

  // Upper-case GGUF is not GGUF: the file is read as safetensors and refused.
  fs::copy_file(files->gguf.at("model.q8.gguf"), dir / "model.GGUF");
  auto upper = load_weights(dir / "model.GGUF");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind(), Error::Kind::Tensor) << upper.error().to_string();
  // And safetensors bytes behind a .gguf name are refused by the GGUF reader.
  fs::copy_file(files->safetensors, dir / "weights.gguf");
  auto wrong = load_weights(dir / "weights.gguf");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Tensor) << wrong.error().to_string();

  for (std::string_view missing : {"absent.safetensors", "absent.gguf", "absent"}) {
    SCOPED_TRACE(missing);
    auto r = load_weights(dir / missing);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(r.error().get<Error::Io>()->error.category(), tensor::IoCategory::NotFound);
    EXPECT_NE(r.error().to_string().find(std::string(missing)), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace vtts::loader
