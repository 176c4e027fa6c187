/*
 * Tests TTSModel against small generated checkpoints: loading from every weight file, config and
 * weight validation at load, how many positions each prompt kind writes under each sink setup,
 * that failed prompts and steps leave the state as it was, guided steps at guidance 0 and 1, the
 * end-of-speech threshold, latent decoding against a by-hand pipeline, and equal output across
 * threads. load_model builds an in-memory checkpoint, can edit its config or drop tensors, and
 * loads the model. Most tests prime one state, then work on copies widened with widened, and
 * compare their filled_positions.
 */
#include "tts_model/tts_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "checkpoint/checkpoint_gen.hpp"
#include "flow_lm/rng.hpp"
#include "tensor/ops.hpp"
#include "tensor/weight_store.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/random_weights.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::tts_model {
namespace {

using checkpoint_gen::CheckpointSpec;
using checkpoint_gen::SinkKind;
using flow_lm::StepInput;
using tensor::Shape;
using tensor::Tensor;
using weight_type::WeightType;

// Holds the in-memory checkpoint together with the model loaded from its store, so one call gives
// a test both.
struct Loaded {
  testing::InMemoryCheckpoint checkpoint;
  TTSModel model;
};

// The edit applies to the config after the checkpoint's weights are generated, so tests can make
// the config disagree with the weights. drop names tensors left out of the store. Any failure
// returns as an error through TENSOR_TRY.
tensor::Result<Loaded> load_model(const CheckpointSpec& spec, WeightType type = WeightType::F32,
                                  const std::function<void(TTSConfig&)>& edit = {},
                                  const std::vector<std::string_view>& drop = {}) {
  TENSOR_TRY(auto ck, testing::in_memory_checkpoint(spec, drop));
  if (edit) edit(ck.config);
  TENSOR_TRY(auto model, TTSModel::load(ck.store.root(), nullptr, ck.config, {}, type));
  return Loaded{std::move(ck), std::move(model)};
}

// Seed 9 every time, so equal shapes give equal tensors. The default width 256 is the one the
// prompt_audio error message expects for the tiny checkpoint.
Tensor voice_prompt(uint64_t frames, uint64_t d_model = 256, uint64_t batch = 1) {
  testing::Rng rng(9);
  return testing::random_tensor(rng, Shape{batch, frames, d_model}, 1.0f);
}

// A copy of s with room for budget positions that keeps s's conditions. value() throws if widening
// fails.
TTSState widened(const TTSState& s, uint64_t budget) {
  return TTSState{s.transformer.with_seq_budget(budget).value(), s.conditions};
}

// Two generators with the same seed draw the same sequence, which lets two steps be compared
// exactly.
flow_lm::NormalRng noise(uint64_t seed = 1) { return flow_lm::NormalRng::create(seed, 0.7f).value(); }

// Keys of the first layer at positions [begin, begin + n).
std::vector<float> keys(const TTSState& s, uint64_t begin, uint64_t n) {
  // std::get throws if the first layer's state is not a StreamingMHAState.
  const auto& layer = std::get<transformer::StreamingMHAState>(s.transformer.layers.front());
  return layer.k().narrow(1, begin, n).value().contiguous().value().to_vec();
}

// Checkpoints with sinks need cfg_null_audio_empty.
CheckpointSpec with_sinks(SinkKind speaker, SinkKind transcript) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.flow.speaker_sink = speaker;
  spec.flow.transcript_sink = transcript;
  // The flag is set only when some sink exists, matching the load rule that sinks need
  // cfg_null_audio_empty.
  spec.cfg_null_audio_empty = speaker != SinkKind::None || transcript != SinkKind::None;
  return spec;
}

// Writes all three files and loads each one with its own weight type. It checks the projection
// block types, the 24 kHz rate with 1920 samples per frame, the 256×16 speaker projection and both
// sinks with dropped tokens.
TEST(TTSModel, GeneratedCheckpointLoadsInEveryFileAndLeavesOnlyEncoderTensorsUnread) {
  CheckpointSpec spec = checkpoint_gen::tiny();
  spec.flow.speaker_sink = SinkKind::WithDropped;
  spec.flow.transcript_sink = SinkKind::WithDropped;
  spec.cfg_null_audio_empty = true;
  const velmur::testing::TempDir dir;
  auto files = checkpoint_gen::write_checkpoint(dir.path(), spec);
  ASSERT_TRUE(files.has_value()) << files.error().to_string();
  const std::pair<std::filesystem::path, WeightType> cases[] = {
      {files->safetensors, WeightType::F32},
      {files->gguf.at("model.q8.gguf"), WeightType::Q8_0},
      {files->gguf.at("model.q4k.gguf"), WeightType::Q4K},
  };
  // One config, parsed from the same spec's JSON, serves all three files.
  auto config = parse_tts_config(checkpoint_gen::config_json(spec));
  ASSERT_TRUE(config.has_value());
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path.filename().string());
    auto store = tensor::WeightStore::open(path);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto model = TTSModel::load(store->root(), nullptr, *config, {}, type);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    EXPECT_EQ(model->weight_type(), type);
    // The GGUF files hold the backbone's projections in their block type already.
    const auto& layer = model->flow_lm().transformer().layers().at(0);
    EXPECT_EQ(layer.linear1.block_type(), weight_type::info(type).block);
    EXPECT_EQ(layer.linear2.block_type(), weight_type::info(type).block);
    EXPECT_EQ(model->sample_rate(), 24000u);
    EXPECT_EQ(model->mimi().samples_per_frame(), 1920u);
    ASSERT_TRUE(model->speaker_proj().has_value());
    EXPECT_EQ(model->speaker_proj()->shape(), (Shape{256, 16}));
    ASSERT_TRUE(model->speaker_wavs_sink() && model->transcript_in_segment_sink());
    EXPECT_TRUE(model->speaker_wavs_sink()->sink_dropped && model->transcript_in_segment_sink()->sink_dropped);
    // The voice encoder's tensors are the only ones the model leaves for others.
    auto unused = store->check_all_used([](std::string_view name) {
      return name.starts_with("mimi.encoder") || name.starts_with("mimi.downsample.");
    });
    EXPECT_TRUE(unused.has_value()) << unused.error().to_string();
  }
}

TEST(TTSModel, LoadsPrefixSinksAndSpeakerProjection) {
  struct Case {
    const char* name;
    CheckpointSpec spec;
    std::function<void(TTSConfig&)> edit;
    std::vector<std::string_view> drop;
    std::string error;  // empty: loads
  };
  CheckpointSpec no_proj = checkpoint_gen::tiny();
  no_proj.flow.speaker_proj = false;
  CheckpointSpec speaker_codec = checkpoint_gen::tiny();
  // Copies the main codec's size but narrows it, so the expected 256×12 projection shows that its
  // width follows the speaker codec's inner_dim, not the main codec's 16.
  checkpoint_gen::CodecSize enc = speaker_codec.codec;
  enc.dimension = 24;
  enc.inner_dim = 12;
  speaker_codec.speaker_codec = std::make_pair(std::string("speaker_mimi"), enc);
  // An empty error means the case must load. A case with an error expects that exact message, for
  // example 256×8 from the edited inner_dim against the 256×16 that the weights hold.
  const Case cases[] = {
      {"no sinks, cfg_null_audio_empty ignored", checkpoint_gen::tiny(), {}, {}, ""},
      {"speaker sink without a dropped token", with_sinks(SinkKind::Sink, SinkKind::None), {}, {}, ""},
      {"dropped token missing from the weights", with_sinks(SinkKind::WithDropped, SinkKind::None), {},
       {"flow_lm.condition_provider.conditioners.speaker_wavs.sink_dropped"},
       "tensor 'flow_lm.condition_provider.conditioners.speaker_wavs.sink_dropped' not found"},
      {"a key in another letter case", with_sinks(SinkKind::Sink, SinkKind::None),
       [](TTSConfig& c) { c.prefix_sinks = {{"Speaker_wavs", {}}}; }, {},
       "unsupported prefix sink \"Speaker_wavs\""},
      {"sinks without cfg_null_audio_empty", with_sinks(SinkKind::Sink, SinkKind::Sink),
       [](TTSConfig& c) { c.cfg_null_audio_empty = false; }, {},
       "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true"},
      {"no speaker projection", no_proj, {}, {}, ""},
      {"speaker projection of another width", checkpoint_gen::tiny(),
       [](TTSConfig& c) { c.mimi.inner_dim = 8; }, {},
       "shape mismatch for tensor 'flow_lm.speaker_proj_weight': expected [256, 8], found [256, 16]"},
      {"speaker codec decides the projection's width", speaker_codec, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_model(c.spec, WeightType::F32, c.edit, c.drop);
    // Successful loads must mirror the spec: the projection exists, the speaker sink exists and
    // its dropped token exists exactly as the spec asks.
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      const TTSModel& m = loaded->model;
      EXPECT_EQ(m.speaker_proj().has_value(), c.spec.flow.speaker_proj);
      EXPECT_EQ(m.speaker_wavs_sink().has_value(), c.spec.flow.speaker_sink != SinkKind::None);
      if (m.speaker_wavs_sink()) {
        EXPECT_EQ(m.speaker_wavs_sink()->sink_dropped.has_value(), c.spec.flow.speaker_sink == SinkKind::WithDropped);
      }
      if (c.spec.speaker_codec) {
        EXPECT_EQ(m.speaker_proj()->shape(), (Shape{256, 12}));
      }
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().to_string(), c.error);
    }
  }
}

// What each prompt kind writes, by the model's sinks.
TEST(TTSModel, PromptsWriteTheirPositions) {
  struct Case {
    const char* name;
    SinkKind speaker;
    SinkKind transcript;
    bool cfg_null_text_empty;
    bool learnt_padding;
    // positions written, or -1 for a refusal
    int audio3, audio0, no_voice, text5, text0, text_null;
  } cases[] = {
      {"no sinks", SinkKind::None, SinkKind::None, false, true, 3, 0, 0, 5, -1, 1},
      {"no sinks, empty null text", SinkKind::None, SinkKind::None, true, true, 3, 0, 0, 5, -1, 0},
      {"no sinks, no learnt padding", SinkKind::None, SinkKind::None, false, false, 3, 0, 0, 5, -1, -1},
      {"speaker sink", SinkKind::Sink, SinkKind::None, false, true, 4, 1, 1, 5, -1, 1},
      {"speaker sink with dropped token", SinkKind::WithDropped, SinkKind::None, false, true, 4, 1, 1, 5, -1, 1},
      {"transcript sink", SinkKind::None, SinkKind::Sink, true, true, 3, 0, 0, 6, 1, 1},
      {"transcript sink with dropped token", SinkKind::None, SinkKind::WithDropped, false, false, 3, 0, 0, 6, 1, 1},
  };
  // The last two ids are the highest that the tiny checkpoint's 601-entry table accepts.
  const std::vector<uint32_t> five{1, 2, 3, 599, 600};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointSpec spec = with_sinks(c.speaker, c.transcript);
    spec.cfg_null_text_empty = c.cfg_null_text_empty;
    spec.flow.learnt_padding = c.learnt_padding;
    auto loaded = load_model(spec);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const TTSModel& m = loaded->model;
    auto fresh = m.init_flow_lm_state(1, 32);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(filled_positions(*fresh), 0u);
    EXPECT_FALSE(fresh->conditions.has_value());

    // Runs op on a fresh widened copy. On failure it also checks that nothing was written and
    // returns -1, so every -1 in the table tests refusal without side effects.
    auto written = [&](const std::function<tensor::Result<void>(TTSState&)>& op) -> int {
      TTSState s = widened(*fresh, 32);
      auto r = op(s);
      if (!r) {
        EXPECT_EQ(filled_positions(s), 0u) << "a refused prompt wrote: " << r.error().to_string();
        return -1;
      }
      return static_cast<int>(filled_positions(s));
    };
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_audio(s, voice_prompt(3)); }), c.audio3);
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_audio(s, voice_prompt(0)); }), c.audio0);
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_no_voice(s); }), c.no_voice);
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_text(s, five); }), c.text5);
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_text(s, {}); }), c.text0);
    EXPECT_EQ(written([&](TTSState& s) { return m.prompt_text_null(s); }), c.text_null);
  }
}

// Empty prompts must write exactly what feeding the sink's dropped token through
// run_backbone_and_increment writes, compared by the first layer's keys.
TEST(TTSModel, EmptyPromptsFeedTheDroppedSink) {
  auto loaded = load_model(with_sinks(SinkKind::WithDropped, SinkKind::WithDropped));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const TTSModel& m = loaded->model;
  const TTSState fresh = m.init_flow_lm_state(1, 8).value();
  // Feeds cond directly, with an empty {1, 0, 8} tensor as the third argument, and returns the
  // keys of every position written.
  auto fed = [&](const Tensor& cond) {
    TTSState s = widened(fresh, 8);
    EXPECT_TRUE(m.run_backbone_and_increment(s, cond, Tensor::zeros(Shape{1, 0, 8}).value()).has_value());
    return keys(s, 0, filled_positions(s));
  };
  auto via = [&](const std::function<tensor::Result<void>(TTSState&)>& op) {
    TTSState s = widened(fresh, 8);
    EXPECT_TRUE(op(s).has_value());
    return keys(s, 0, filled_positions(s));
  };
  const auto& speaker = *m.speaker_wavs_sink();
  const auto& transcript = *m.transcript_in_segment_sink();
  EXPECT_EQ(via([&](TTSState& s) { return m.prompt_no_voice(s); }), fed(*speaker.sink_dropped));
  EXPECT_EQ(via([&](TTSState& s) { return m.prompt_text(s, {}); }), fed(*transcript.sink_dropped));
  EXPECT_EQ(via([&](TTSState& s) { return m.prompt_text_null(s); }), fed(*transcript.sink_dropped));
  // A non-empty prompt gets the plain sink first.
  const std::array<Tensor, 2> parts{speaker.sink, voice_prompt(2)};
  // The plain sink is joined to the two voice frames along the frame dimension, so the expected
  // result covers 3 positions.
  EXPECT_EQ(via([&](TTSState& s) { return m.prompt_audio(s, voice_prompt(2)); }), fed(tensor::cat(parts, 1).value()));
}

TEST(TTSModel, LoadRefusesCountsBeyondAnyModelOrTheWeights) {
  // 2^40 = 1099511627776, the value the expected messages quote back.
  constexpr uint64_t huge = uint64_t{1} << 40;
  struct Case {
    const char* name;
    std::function<void(TTSConfig&)> edit;
    std::string_view want;
  } cases[] = {
      {"flow layers", [](TTSConfig& c) { c.flow_lm.num_layers = huge; },
       "the config's flow_lm.num_layers is 1099511627776; it must be from 0 to 1024"},
      {"codec transformer layers", [](TTSConfig& c) { c.mimi.transformer_num_layers = huge; },
       "the config's mimi.transformer_num_layers is 1099511627776; it must be from 0 to 1024"},
      {"decode steps", [](TTSConfig& c) { c.lsd_decode_steps = huge; },
       "the config's lsd_decode_steps is 1099511627776; it must be from 0 to 1000"},
      {"heads", [](TTSConfig& c) { c.flow_lm.num_heads = huge; },
       "the config's flow_lm.num_heads is 1099511627776; it must be from 0 to 1024"},
      {"width", [](TTSConfig& c) { c.flow_lm.d_model = huge; },
       "the config's flow_lm.d_model is 1099511627776; it must be from 0 to 65536"},
      {"sample rate 0", [](TTSConfig& c) { c.mimi.sample_rate = 0; },
       "the config's mimi.sample_rate is 0; it must be from 1 to 768000"},
      {"ratio 0", [](TTSConfig& c) { c.mimi.ratios[1] = 0; },
       "the config's mimi.ratios[1] is 0; it must be from 1 to 256"},
      {"negative frame rate", [](TTSConfig& c) { c.mimi.frame_rate = -12.5; },
       "the config's mimi.frame_rate is -12.5; it must be a positive number of at most the sample rate (24000)"},
      {"NaN frame rate", [](TTSConfig& c) { c.mimi.frame_rate = std::nan(""); },
       "the config's mimi.frame_rate is nan; it must be a positive number of at most the sample rate (24000)"},
      {"more layers than the weights hold", [](TTSConfig& c) { c.flow_lm.num_layers = 3; },
       "the config's 3 layers are more than the weights hold: there is no flow_lm.transformer.layers.2.norm1.weight"},
      {"more codec layers than the weights hold", [](TTSConfig& c) { c.mimi.transformer_num_layers = 1000; },
       "the config's 1000 layers are more than the weights hold: there is no "
       "mimi.decoder_transformer.transformer.layers.999.norm1.weight"},
  };
  // Each case edits one field of the tiny config and expects its exact message. The last two cases
  // keep the counts in range but ask for more layers than the weights hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_model(checkpoint_gen::tiny(), WeightType::F32, c.edit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
}

TEST(TTSModel, PromptFailuresLeaveTheStateUnchanged) {
  for (SinkKind speaker : {SinkKind::None, SinkKind::Sink}) {
    SCOPED_TRACE(static_cast<int>(speaker));
    auto loaded = load_model(with_sinks(speaker, SinkKind::None));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const TTSModel& m = loaded->model;
    // A budget of 6, with 2 positions filled by the text prompt before the failing calls.
    TTSState s = m.init_flow_lm_state(1, 6).value();
    ASSERT_TRUE(m.prompt_text(s, std::vector<uint32_t>{1, 2}).has_value());
    const uint64_t before = filled_positions(s);

    // Id 600 is the last valid one, so 601 is refused even though token 5 before it is valid;
    // before must stay unchanged afterwards.
    auto past = m.prompt_text(s, std::vector<uint32_t>{5, 601});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().to_string(),
              "token id 601 is past this checkpoint's 601-entry embedding table: the tokenizer.json does not belong "
              "to this checkpoint");
    // Both the batch-2 prompt and the width-128 prompt get the same message, which quotes the
    // offending shape.
    for (const Tensor& voice : {voice_prompt(2, 256, 2), voice_prompt(2, 128)}) {  // batch 2, another width
      auto r = m.prompt_audio(s, voice);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "a voice prompt has the shape (1, frames, 256) for this model; this one has " +
                                           voice.shape().to_string());
    }
    // Nine frames need more than the 4 free positions, so the prompt is refused.
    EXPECT_FALSE(m.prompt_audio(s, voice_prompt(9)).has_value());          // past the budget of 6
    EXPECT_EQ(filled_positions(s), before);

    // A state made for another model has another number of layers.
    CheckpointSpec deeper = checkpoint_gen::tiny();
    deeper.flow.num_layers = 3;
    auto other = load_model(deeper);
    ASSERT_TRUE(other.has_value());
    // This state has 3 layer entries against the 2-layer stack of the model being called.
    TTSState foreign = other->model.init_flow_lm_state(1, 6).value();
    auto mismatch = m.prompt_text(foreign, std::vector<uint32_t>{1});
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().to_string(), "the transformer state has 3 layer entries for a stack of 2 layers");
  }
}

// Positions after prompting: 3 voice + 3 text = 6 in cond, 3 voice + 1 null = 4 in null. Each
// plain step adds one position to its state, and a guided step adds one to each branch.
TEST(TTSModel, StepsAdvanceEachBranchByOnePosition) {
  auto loaded = load_model(checkpoint_gen::tiny());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const TTSModel& m = loaded->model;
  TTSState primed = m.init_flow_lm_state(1, 16).value();
  ASSERT_TRUE(m.prompt_audio(primed, voice_prompt(3)).has_value());
  TTSState cond = widened(primed, 16);
  TTSState null = widened(primed, 16);
  ASSERT_TRUE(m.prompt_text(cond, std::vector<uint32_t>{10, 20, 30}).has_value());
  ASSERT_TRUE(m.prompt_text_null(null).has_value());
  ASSERT_EQ(filled_positions(cond), 6u);
  ASSERT_EQ(filled_positions(null), 4u);

  auto rng = noise();
  auto first = m.generate_step(cond, StepInput::bos(1), rng);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->latent.shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(filled_positions(cond), 7u);
  auto guided = m.generate_step_cfg(cond, null, StepInput::previous(first->latent), rng, 2.0f);
  ASSERT_TRUE(guided.has_value()) << guided.error().to_string();
  EXPECT_EQ(guided->latent.shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(filled_positions(cond), 8u);
  EXPECT_EQ(filled_positions(null), 5u);
  for (float v : guided->latent.to_vec()) EXPECT_TRUE(std::isfinite(v));

  // Guidance of 0 is the null branch alone, with the same noise.
  TTSState cond2 = widened(cond, 16), null2 = widened(null, 16), null_alone = widened(null, 16);
  // Equal seeds, so the guided step and the plain step draw the same noise and can be compared
  // exactly.
  auto rng_a = noise(5), rng_b = noise(5);
  auto zero = m.generate_step_cfg(cond2, null2, StepInput::previous(guided->latent), rng_a, 0.0f);
  auto alone = m.generate_step(null_alone, StepInput::previous(guided->latent), rng_b);
  ASSERT_TRUE(zero && alone);
  EXPECT_EQ(zero->latent.to_vec(), alone->latent.to_vec());
  EXPECT_EQ(zero->is_end_of_speech, alone->is_end_of_speech);
  // Guidance of 1 is the conditional branch alone, up to the rounding of (c - u) + u.
  TTSState cond3 = widened(cond, 16), null3 = widened(null, 16), cond_alone = widened(cond, 16);
  auto rng_c = noise(5), rng_d = noise(5);
  auto one = m.generate_step_cfg(cond3, null3, StepInput::previous(guided->latent), rng_c, 1.0f);
  auto plain = m.generate_step(cond_alone, StepInput::previous(guided->latent), rng_d);
  ASSERT_TRUE(one && plain);
  // A small tolerance, since guidance 1 rebuilds the conditional output through (c - u) + u.
  EXPECT_LE(testing::max_abs_diff(one->latent, plain->latent), 1e-3f);

  // A full state refuses the step and stays as it was.
  TTSState full = m.init_flow_lm_state(1, 2).value();
  // Two tokens fill the whole budget of 2, so the step that follows has no free position.
  ASSERT_TRUE(m.prompt_text(full, std::vector<uint32_t>{1, 2}).has_value());
  auto rng_e = noise();
  EXPECT_FALSE(m.generate_step(full, StepInput::bos(1), rng_e).has_value());
  EXPECT_EQ(filled_positions(full), 2u);
}

// Threshold equal to the logit gives no end of speech, and one float below it does, so the test
// pins the comparison as strictly greater.
TEST(TTSModel, EndOfSpeechNeedsALogitStrictlyAboveTheThreshold) {
  // The first frame's logit, read from the flow model directly.
  auto probe = load_model(checkpoint_gen::tiny());
  ASSERT_TRUE(probe.has_value());
  TTSState primed = probe->model.init_flow_lm_state(1, 8).value();
  ASSERT_TRUE(probe->model.prompt_text(primed, std::vector<uint32_t>{4, 5}).has_value());
  TTSState s = widened(primed, 8);
  auto rng = noise();
  // A widened copy with the same seed as every later step, so each later step's latent must equal
  // this one's and only is_end_of_speech may differ.
  auto parts = probe->model.flow_lm().sample_next_latent_parts(StepInput::bos(1), Tensor::zeros(Shape{1, 0, 256}).value(),
                                                               s, probe->model.lsd_decode_steps(), rng);
  ASSERT_TRUE(parts.has_value());
  const float logit = parts->eos_logits.to_vec().at(0);

  const std::pair<float, bool> cases[] = {
      {logit, false},
      {std::nextafter(logit, -INFINITY), true},
      {-1e30f, true},
      {1e30f, false},
  };
  for (const auto& [threshold, expect] : cases) {
    SCOPED_TRACE(threshold);
    // The model is reloaded for each threshold, since eos_threshold is set through the config edit
    // before loading.
    auto loaded = load_model(checkpoint_gen::tiny(), WeightType::F32, [t = threshold](TTSConfig& c) { c.eos_threshold = t; });
    ASSERT_TRUE(loaded.has_value());
    TTSState st = widened(primed, 8);
    auto r = noise();
    auto step = loaded->model.generate_step(st, StepInput::bos(1), r);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->is_end_of_speech, expect);
    EXPECT_EQ(step->latent.to_vec(), parts->latent.to_vec());
  }
}

// The first weight type's PCM becomes the reference, and every type must match it exactly over
// three decoded frames in a row.
TEST(TTSModel, DecodeLatentIsTheSameForEveryWeightType) {
  testing::Rng rng(12);
  std::vector<Tensor> latents;
  for (int i = 0; i < 3; ++i) latents.push_back(testing::random_tensor(rng, Shape{1, 1, 8}, 1.0f));
  std::vector<float> reference;
  for (const auto& info : weight_type::weight_types) {
    SCOPED_TRACE(info.name);
    auto loaded = load_model(checkpoint_gen::tiny(), info.type);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    auto state = loaded->model.mimi().init_state(1, 0);
    ASSERT_TRUE(state.has_value());
    std::vector<float> pcm;
    for (const Tensor& latent : latents) {
      auto frame = loaded->model.decode_latent(latent, *state);
      ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
      ASSERT_EQ(frame->shape(), (Shape{1, 1, 1920}));
      const auto v = frame->to_vec();
      pcm.insert(pcm.end(), v.begin(), v.end());
    }
    if (reference.empty()) reference = pcm;
    EXPECT_EQ(pcm, reference);
  }
}

TEST(TTSModel, DecodeLatentScalesProjectsAndDecodes) {
  auto loaded = load_model(checkpoint_gen::tiny());
  ASSERT_TRUE(loaded.has_value());
  const TTSModel& m = loaded->model;
  testing::Rng rng(3);
  const Tensor latent = testing::random_tensor(rng, Shape{1, 2, 8}, 1.0f);
  // By hand: x * emb_std + emb_mean, channels first, quantizer, decoder step.
  Tensor x = latent.broadcast_mul(m.flow_lm().emb_std()).value().broadcast_add(m.flow_lm().emb_mean()).value();
  x = x.transpose(1, 2).value().contiguous().value();
  x = m.mimi().quantizer().project(x).value();
  auto by_hand_state = m.mimi().init_state(1, 0).value();
  auto by_hand = m.mimi().decode_from_latent_step(x, by_hand_state);
  auto state = m.mimi().init_state(1, 0).value();
  auto pcm = m.decode_latent(latent, state);
  ASSERT_TRUE(pcm && by_hand);
  // Two latent frames decode to 2 × 1920 = 3840 samples.
  EXPECT_EQ(pcm->shape(), (Shape{1, 1, 3840}));
  EXPECT_EQ(pcm->to_vec(), by_hand->to_vec());

  // A decoder state of another codec is refused before anything runs.
  CheckpointSpec other = checkpoint_gen::tiny();
  // Other ratios build another decoder, whose state decode_latent must refuse.
  other.codec.ratios = {8, 6, 5, 4};
  auto foreign_model = load_model(other);
  ASSERT_TRUE(foreign_model.has_value());
  auto foreign = foreign_model->model.mimi().init_state(1, 0).value();
  auto refused = m.decode_latent(latent, foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("was not made by this decoder"), std::string::npos);
}

TEST(TTSModel, SharedModelGeneratesTheSameOnSeveralThreads) {
  // One Q8_0 model, used through a const reference, shared by every generate call and both
  // threads.
  auto loaded = load_model(checkpoint_gen::tiny(), WeightType::Q8_0);
  ASSERT_TRUE(loaded.has_value());
  const TTSModel& m = loaded->model;
  TTSState primed = m.init_flow_lm_state(1, 4).value();
  // The primed state has a budget of 4 and holds 2 voice frames; each generate call widens its own
  // copy to 16.
  ASSERT_TRUE(m.prompt_audio(primed, voice_prompt(2)).has_value());
  auto generate = [&](uint64_t seed) {
    TTSState s = widened(primed, 16);
    std::vector<float> pcm;
    // On any failure an empty vector comes back, so the size and equality checks fail instead of
    // the thread crashing.
    if (!m.prompt_text(s, std::vector<uint32_t>{7, 8, 9})) return pcm;
    auto decoder = m.mimi().init_state(1, 0).value();
    auto rng = noise(seed);
    StepInput input = StepInput::bos(1);
    for (int f = 0; f < 4; ++f) {
      auto step = m.generate_step(s, input, rng);
      if (!step) return std::vector<float>{};
      auto frame = m.decode_latent(step->latent, decoder);
      if (!frame) return std::vector<float>{};
      const auto v = frame->to_vec();
      pcm.insert(pcm.end(), v.begin(), v.end());
      input = StepInput::previous(step->latent);
    }
    return pcm;
  };
  const auto alone_1 = generate(1), alone_2 = generate(2);
  ASSERT_EQ(alone_1.size(), 4u * 1920);
  std::vector<float> threaded_1, threaded_2;
  {
    std::jthread a([&] { threaded_1 = generate(1); });
    std::jthread b([&] { threaded_2 = generate(2); });
  }
  EXPECT_EQ(threaded_1, alone_1);
  EXPECT_EQ(threaded_2, alone_2);
  // Different seeds must give different audio, so equal results cannot come from the seed being
  // ignored.
  EXPECT_NE(alone_1, alone_2);
  // The primed state was never written: it still holds the voice alone.
  EXPECT_EQ(filled_positions(primed), 2u);
}

}  // namespace
}  // namespace vtts::tts_model
