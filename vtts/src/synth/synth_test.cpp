// The synthesizer object: reporting, voice lookup, the voice registry, voice
// conditions and assembly from generated checkpoints.
#include "synth/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "base/trace.hpp"
#include "checkpoint.hpp"
#include "synth/builder.hpp"
#include "synth/synth_of.hpp"
#include "tensor/weight_writer.hpp"
#include "testing/synth_fixture.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::synth {
namespace {

namespace fs = std::filesystem;
using velmur::testing::TempDir;
using vtts::testing::test_synth;
using vtts::testing::TestSynth;
using vtts::testing::TestSynthOptions;
using vtts::testing::voice_values;

// Turns a result into comparable text: "(ok)" on success, otherwise the error's message.
std::string error_text(const Result<void>& r) { return r ? "(ok)" : r.error().to_string(); }

// A voice embedding file holding `emb` (1, frames, 256).
fs::path write_voice(const TempDir& dir, const std::string& file, const std::vector<float>& values) {
  tensor::SafetensorsWriter w;
  // The frame count is the value count divided by 256; voice_values(3, ...) gives a (1, 3, 256)
  // tensor, as the shape check below confirms.
  auto t = tensor::Tensor::from_span(values, {1, values.size() / 256, 256}).value();
  EXPECT_TRUE(w.add("emb", t));
  const fs::path path = dir / file;
  EXPECT_TRUE(w.write(path));
  return path;
}

const tensor::Tensor& embedding_of(const TestSynth& s, std::string_view name) {
  // voice_for yields the registry's (name, voice) entry, and value() stops the test if the name is
  // not registered.
  return s.voice_for(name).value()->second->embedding;
}

// ---- reporting and lookup ----

TEST(Synth, DebugTextNamesDeviceWeightsRateAndVoices) {
  auto s = test_synth();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sample_rate(), 24000u);
  EXPECT_EQ(s->voice_prompt_sample_rate(), 24000u);
  // Comparing data pointers shows that languages() views the config's own storage.
  EXPECT_EQ(s->languages().data(), s->config().languages.data());  // a view, not a copy
  EXPECT_FALSE(s->supports_voice_cloning());  // no speaker encoder in these parts
  Synth owner(std::move(s));
  EXPECT_EQ(owner.debug_string(), R"(Synth { device: "cpu", weights: "f32", sample_rate: 24000, voices: [] })");
  ASSERT_TRUE(owner->add_voice_from_embedding("a \"q\"", voice_values(1), 1, 256, std::nullopt));
  ASSERT_TRUE(owner->add_voice_from_embedding("b", voice_values(1), 1, 256, std::nullopt));
  // The embedded quotes come back escaped inside the quoted name, and names are listed in registry
  // order.
  EXPECT_EQ(owner.debug_string(true),
            "Synth {\n    device: \"cpu\",\n    weights: \"f32\",\n    sample_rate: 24000,\n"
            "    voices: [\"a \\\"q\\\"\", \"b\"],\n}");
}

TEST(Synth, DefaultVoicePrefersTheConfiguredOneThenDefaultThenTheFirstName) {
  const struct {
    std::optional<std::string> configured;
    std::vector<std::string> registered;
    std::optional<std::string> want;
  } cases[] = {
      {"zed", {}, "zed"},  // returned even when not registered
      {std::nullopt, {"alpha", "default", "beta"}, "default"},
      {std::nullopt, {"beta", "alpha"}, "alpha"},
      {std::nullopt, {"alice", "Zed"}, "Zed"},  // upper case sorts first
      {std::nullopt, {}, std::nullopt},
  };
  // Upper-case 'Z' has a lower byte value than any lower-case letter, so "Zed" comes before
  // "alice" and is the fallback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    TestSynthOptions o;
    o.defaults.voice = c.configured;
    auto s = test_synth(o);
    ASSERT_TRUE(s);
    // Zero rows of width 256 expect zero values, so empty data registers a name without embedding
    // content.
    for (const auto& name : c.registered) ASSERT_TRUE(s->add_voice_from_embedding(name, {}, 0, 256, std::nullopt));
    EXPECT_EQ(s->default_voice(), c.want);
  }
}

TEST(Synth, UnknownVoiceListsTheRegisteredNamesInByteOrder) {
  auto s = test_synth();
  ASSERT_TRUE(s);
  auto none = s->voice_for(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = s->voice_for("x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Error::Kind::UnknownVoice);
  // With nothing registered, the list after "this model has " is empty.
  EXPECT_EQ(empty.error().to_string(), "no voice 'x' is registered; this model has ");

  // Byte order puts "B" before the lower-case names, "a" before "ab", and the name with high
  // non-ASCII bytes last.
  for (std::string_view name : {"b", "a", "ab", "B", "\xc3\xa9"}) {
    ASSERT_TRUE(s->add_voice_from_embedding(name, voice_values(1), 1, 256, std::nullopt));
  }
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  auto missing = s->voice_for("A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no voice 'A' is registered; this model has B, a, ab, b, \xc3\xa9");
  // With no name asked for, no configured default and no "default" voice, lookup falls back to the
  // first name in byte order.
  auto found = s->voice_for(std::nullopt);  // the first name
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, "B");
}

// ---- registry ----

TEST(SynthRegistry, AddsFromAFileAListAndAnEmbeddingAndReplacesByName) {
  TempDir dir;
  const fs::path a = write_voice(dir, "a.safetensors", voice_values(3, 0.01f));
  const fs::path b = write_voice(dir, "b.safetensors", voice_values(2, 0.02f));
  // The list mixes object and array lines with a blank line; "la" appears twice, and the later
  // line wins.
  const fs::path list = dir.write("list.jsonl", R"({"name": "la", "filename": "a.safetensors"}

["lb", "b.safetensors"]
{"name": "la", "filename": "b.safetensors"}
)");
  std::shared_ptr<const vtts::testing::CountingModel> model;
  auto s = test_synth({}, &model);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add_voice_file("file", a)) << error_text(s->add_voice_file("file", a));
  EXPECT_EQ(embedding_of(*s, "file").shape(), (tensor::Shape{1, 3, 256}));
  ASSERT_TRUE(s->add_voice_catalog(list));
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"file", "la", "lb"}));
  // "la" ended up with b's 2 frames instead of a's 3.
  EXPECT_EQ(embedding_of(*s, "la").dim(1), 2u);  // the later line replaced the earlier
  // Giving null values keeps a null embedding on the voice.
  ASSERT_TRUE(s->add_voice_from_embedding("emb", voice_values(2), 2, 256, voice_values(2, 0.0f)));
  EXPECT_TRUE(s->voice_for("emb").value()->second->null_embedding.has_value());

  // A replacement forgets the primed entry: the next session primes the new embedding.
  Defaults d = s->parts().defaults;
  d.voice = "file";
  ASSERT_TRUE(s->session_at(d, 100));
  ASSERT_TRUE(s->session_at(d, 100));
  // The second session hits the primed cache, so the model ran the voice prompt only once.
  EXPECT_EQ(model->audio_prompts, 1u);
  ASSERT_TRUE(s->add_voice_file("file", b));
  // Replacing "file" dropped its primed entry, the only one there was.
  EXPECT_EQ(s->primed_count(), 0u);
  auto again = s->session_at(d, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(model->audio_prompts, 2u);
  // The new session's prefix is the 2 frames of b's embedding.
  EXPECT_EQ((*again)->parts().prefix_len, 2u);

  // A failed replacement keeps the voice and its primed entry.
  auto failed = s->add_voice_file("file", dir / "missing.safetensors");
  ASSERT_FALSE(failed);
  EXPECT_EQ(embedding_of(*s, "file").dim(1), 2u);
  // The failed load kept the primed entry, so the next session reuses it and no prompt runs.
  EXPECT_EQ(s->primed_count(), 1u);
  ASSERT_TRUE(s->session_at(d, 100));
  EXPECT_EQ(model->audio_prompts, 2u);
}

TEST(SynthRegistry, AVoiceListStopsAtItsFirstFailingFile) {
  TempDir dir;
  write_voice(dir, "a.safetensors", voice_values(1));
  write_voice(dir, "c.safetensors", voice_values(1));
  const fs::path list = dir.write("list.jsonl", R"(["a", "a.safetensors"]
["b", "missing.safetensors"]
["c", "c.safetensors"]
)");
  auto s = test_synth();
  ASSERT_TRUE(s);
  auto r = s->add_voice_catalog(list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("missing.safetensors"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(s->voices(), std::vector<std::string>{"a"});
}

TEST(SynthRegistry, RefusesEmbeddingsOfTheWrongLengthOrWithNonFiniteValues) {
  const float nan = std::nanf("");
  std::vector<float> with_nan = voice_values(2, 0.01f, 3);
  // With 3 columns, index 4 is frame 1, column 1, and index 5 below is frame 1, column 2.
  with_nan[4] = nan;
  std::vector<float> with_inf = voice_values(2, 0.01f, 3);
  with_inf[5] = -INFINITY;
  const std::vector<float> six(6, 0.5f), five(5, 0.5f), four(4, 0.5f);
  // The overflowing case multiplies 2^33 by 2^31, which is 2^64 and past a 64-bit size_t; the
  // message still reports both factors.
  const struct {
    std::string_view what;
    std::vector<float> data;
    std::size_t rows, cols;
    std::optional<std::vector<float>> null_values;
    std::string want;
  } cases[] = {
      {"short data", five, 2, 3, std::nullopt, "embedding has 5 values, expected 2 x 3"},
      {"short data and null", five, 2, 3, four, "embedding has 5 values, expected 2 x 3"},
      {"short null", six, 2, 3, four, "null embedding has 4 values, expected 2 x 3"},
      {"overflowing shape", six, std::size_t{1} << 33, std::size_t{1} << 31, std::nullopt,
       "embedding has 6 values, expected 8589934592 x 2147483648"},
      {"NaN", with_nan, 2, 3, std::nullopt, "embedding has a non-finite value (NaN) at frame 1, column 1"},
      {"infinite null", six, 2, 3, with_inf, "null embedding has a non-finite value (-inf) at frame 1, column 2"},
  };
  auto s = test_synth();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two calls differ only in whether a null span is passed; each case goes through one of
    // them.
    auto r = c.null_values ? s->add_voice_from_embedding("v", c.data, c.rows, c.cols, std::span(*c.null_values))
                           : s->add_voice_from_embedding("v", c.data, c.rows, c.cols, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(r.error().to_string(), c.want);
    // Every refusal registers nothing, so the same name can be tried again by the next case.
    EXPECT_TRUE(s->voices().empty());
  }
  // Zero rows expect zero values, so empty data passes even at width 16.
  EXPECT_TRUE(s->add_voice_from_embedding("silent", {}, 0, 16, std::nullopt));  // no frames is a voice too

  TempDir dir;
  std::vector<float> bad = voice_values(2);
  // Index 256 + 3 lies in the second row of 256, at frame 1, column 3.
  bad[256 + 3] = nan;
  auto file = s->add_voice_file("f", write_voice(dir, "nan.safetensors", bad));
  ASSERT_FALSE(file);
  // A bad value read from a file is reported as InvalidData and names the file, unlike the
  // InvalidArgument for caller data.
  EXPECT_EQ(file.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(file.error().to_string(), fmt::format("voice file {} has a non-finite value (NaN) at frame 1, column 3 "
                                                  "of its embedding",
                                                  (dir / "nan.safetensors").string()));
}

TEST(SynthRegistry, BakedInVoicesRefuseEveryRegistrationBeforeLookingAtIt) {
  auto parts = *vtts::testing::test_parts();
  parts.config.voices = {tts_model::VoiceConfig{"narrator", {}, "voices.narrator"}};
  TestSynth baked(std::move(parts));
  // insert_baked_in puts the voice straight into the registry, around the refusal that public
  // registration meets.
  baked.insert_baked_in("narrator", Voice{tensor::Tensor::zeros({1, 2, 256}).value(), {}, {}});

  const std::string refusal = "this checkpoint has baked-in voices and supports no other voice";
  TempDir dir;
  EXPECT_EQ(error_text(baked.add_voice_from_embedding("x", std::vector<float>(5), 2, 3, std::nullopt)), refusal);
  EXPECT_EQ(error_text(baked.add_voice_file("x", dir / "missing.safetensors")), refusal);
  // An empty list succeeds because no entry reaches add_voice_file; the refusal comes only per
  // entry.
  EXPECT_EQ(error_text(baked.add_voice_catalog(dir.write("empty.jsonl", "\n\n"))), "(ok)");
  EXPECT_EQ(error_text(baked.add_voice_catalog(dir.write("one.jsonl", R"(["x", "missing.safetensors"])"))),
            refusal);
  // None of the refused calls touched the registry.
  EXPECT_EQ(baked.voices(), std::vector<std::string>{"narrator"});
}

// ---- conditions ----

// A synthesizer whose checkpoint has a continuous conditioner "speaker" (no
// default) and "padding_bonus" (default 0.0) at the model's width, and the
// baked-in voices A (speaker 1) and B (no values).
std::unique_ptr<TestSynth> conditioned_synth() {
  auto parts = *vtts::testing::test_parts();
  parts.config.conditioners = {
      conditioners::ConditionerConfig{conditioners::ConditionerConfig::Continuous{"speaker", {1.0f, 256}}},
      conditioners::ConditionerConfig{conditioners::ConditionerConfig::Continuous{"padding_bonus", {2.0f, 256}}},
  };
  // Voice A sets its own speaker value; voice B sets nothing and depends on what the call
  // supplies.
  parts.config.voices = {tts_model::VoiceConfig{"A", {{"speaker", "1"}}, "a"}, tts_model::VoiceConfig{"B", {}, "b"}};
  auto ck = vtts::testing::in_memory_checkpoint(checkpoint_gen::tiny()).value();
  parts.conditioners = conditioners::Conditioners::load(ck.store.root(), parts.config).value();
  auto s = std::make_unique<TestSynth>(std::move(parts));
  s->insert_baked_in("A", Voice{tensor::Tensor::zeros({1, 2, 256}).value(), {}, {}});
  s->insert_baked_in("B", Voice{tensor::Tensor::zeros({1, 2, 256}).value(), {}, {}});
  return s;
}

std::vector<float> sum_of(const TestSynth& s, const conditioners::ConditionValues& values) {
  return s.parts().conditioners.sum(values).value().value().to_vec();
}

TEST(SynthConditions, SumsForTheSynthesizerAndEachBakedInVoice) {
  auto s = conditioned_synth();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_conditions({{"speaker", "5"}, {"padding_bonus", "3"}}));
  EXPECT_EQ(s->base_conditions()->to_vec(), sum_of(*s, {{"speaker", "5"}, {"padding_bonus", "3"}}));
  // A's own speaker 1 overrides the caller's 5, while padding_bonus comes from the call.
  EXPECT_EQ(s->voice_for("A").value()->second->conditions->to_vec(),
            sum_of(*s, {{"speaker", "1"}, {"padding_bonus", "3"}}));
  // B has no values of its own, so its sum is the caller's values, the same as the base sum.
  EXPECT_EQ(s->voice_for("B").value()->second->conditions->to_vec(),
            sum_of(*s, {{"speaker", "5"}, {"padding_bonus", "3"}}));

  // The first baked-in voice fills what the caller leaves out of the base sum.
  ASSERT_TRUE(s->set_conditions({{"speaker", "5"}}));
  // Here the base gets its speaker from A, but B has neither a speaker of its own nor one from the
  // call, so the whole call fails.
  EXPECT_FALSE(s->set_conditions({{"padding_bonus", "3"}}));  // B lacks a speaker
  // The failed call left the base sum from the previous successful call.
  EXPECT_EQ(s->base_conditions()->to_vec(), sum_of(*s, {{"speaker", "5"}}));
}

TEST(SynthConditions, AFailureAtTheSecondVoiceChangesNothing) {
  auto s = conditioned_synth();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_conditions({{"speaker", "3"}}));
  Defaults d = s->parts().defaults;
  d.voice = "A";
  auto session = s->session_at(d, 50);
  ASSERT_TRUE(session);
  // The primed state carries the voice's own sum.
  EXPECT_EQ((*session)->parts().primed.conditions->to_vec(), sum_of(*s, {{"speaker", "1"}}));
  const tensor::Tensor base = *s->base_conditions();
  const tensor::Tensor a = *s->voice_for("A").value()->second->conditions;
  const tensor::Tensor b = *s->voice_for("B").value()->second->conditions;

  auto failed = s->set_conditions({});  // the base takes A's speaker; B has none
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Tensor);
  EXPECT_NE(failed.error().to_string().find("conditioner \"speaker\" has no default, a value has to be given for it"),
            std::string::npos)
      << failed.error().to_string();
  // shares_storage_with shows that the failure swapped no tensor in, which equal values alone
  // would not prove.
  EXPECT_TRUE(s->base_conditions()->shares_storage_with(base));
  EXPECT_TRUE(s->voice_for("A").value()->second->conditions->shares_storage_with(a));
  EXPECT_TRUE(s->voice_for("B").value()->second->conditions->shares_storage_with(b));
  // The primed entry made for A survives both failed calls.
  EXPECT_EQ(s->primed_count(), 1u);

  auto unknown = s->set_conditions({{"speed", "1"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("no conditioner named \"speed\" in this checkpoint"), std::string::npos);
  // An unknown conditioner name also fails without emptying the cache.
  EXPECT_EQ(s->primed_count(), 1u);

  // Success empties the cache even with the same values.
  ASSERT_TRUE(s->set_conditions({{"speaker", "3"}}));
  EXPECT_EQ(s->primed_count(), 0u);
}

TEST(SynthConditions, WithoutConditionersOnlyAnEmptyMapPasses) {
  auto s = test_synth();
  ASSERT_TRUE(s);
  // Without conditioners an empty map succeeds and leaves no base sum.
  EXPECT_TRUE(s->set_conditions({}));
  EXPECT_FALSE(s->base_conditions().has_value());
  auto r = s->set_conditions({{"x", "1"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("no conditioner named \"x\" in this checkpoint"), std::string::npos);
}

// ---- threads ----

TEST(SynthThreads, SpeakingGoesOnWhileVoicesAreRegistered) {
  TestSynthOptions o;
  o.defaults.max_tokens = 8;
  auto s = test_synth(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add_voice_from_embedding("a", voice_values(3), 3, 256, std::nullopt));
  SpeechOptions opts;
  opts.voice = "a";
  std::atomic<bool> failed = false;
  std::vector<std::thread> speakers;
  for (int t = 0; t < 3; ++t) {
    // Three speaking threads, each with its own seed, call say_with and the reporting calls while
    // the main thread registers voices and resets conditions.
    speakers.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        SpeechOptions mine = opts;
        mine.seed = static_cast<uint64_t>(t);
        auto pcm = s->say_with("Hi.", mine);
        if (!pcm || pcm->empty()) failed = true;
        // "a" stays registered through every replacement, so voices() is never empty and a default
        // voice always exists.
        if (s->voices().empty() || !s->default_voice()) failed = true;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    // Each pass replaces "a" with new values, which also forgets its primed entry while the
    // speakers are running.
    EXPECT_TRUE(s->add_voice_from_embedding("a", voice_values(3, 0.01f * static_cast<float>(i + 1)), 3, 256,
                                            std::nullopt));
    EXPECT_TRUE(s->add_voice_from_embedding(fmt::format("v{}", i), voice_values(1), 1, 256, std::nullopt));
    EXPECT_TRUE(s->set_conditions({}));
  }
  for (auto& t : speakers) t.join();
  EXPECT_FALSE(failed);
  // "a" plus v0 to v3 makes five voices.
  EXPECT_EQ(s->voices().size(), 5u);
}

// ---- assembly ----

// Tiny checkpoints written once: plain (with both GGUF files), with a
// baked-in voice, and with a tensor nobody reads.
struct Written {
  TempDir dir;
  fs::path plain, baked, stray;
};

const Written& written() {
  // Destroyed at exit, so the folder goes with the program.
  static const std::unique_ptr<Written> w = [] {
    auto out = std::make_unique<Written>();
    auto spec = checkpoint_gen::tiny();
    spec.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
    out->plain = out->dir / "plain";
    EXPECT_TRUE(checkpoint_gen::write_checkpoint(out->plain, spec));
    // The baked and stray variants are written without GGUF files and without voice files; only
    // the plain one has them.
    spec.gguf.clear();
    spec.voices.clear();
    auto baked = spec;
    baked.baked_voices = {{"narrator", "voices.narrator"}, {"aside", "voices.aside"}};
    out->baked = out->dir / "baked";
    EXPECT_TRUE(checkpoint_gen::write_checkpoint(out->baked, baked));
    auto stray = spec;
    stray.extra_tensors = {"stray.weight"};
    out->stray = out->dir / "stray";
    EXPECT_TRUE(checkpoint_gen::write_checkpoint(out->stray, stray));
    return out;
  }();
  return *w;
}

SynthBuilder builder_for(const fs::path& dir, Quant quant = Quant::F32) {
  auto ck = checkpoint::Checkpoint::locate(dir.string(), {.quant = quant});
  EXPECT_TRUE(ck) << ck.error().to_string();
  SynthBuilder b;
  b.config = ck->config;
  b.weights = ck->weights;
  b.quant = quant;
  b.tokenizer_file = ck->tokenizer;
  return b;
}

TEST(SynthBuild, BuildsEveryWeightTypeFromAGeneratedCheckpoint) {
  const struct {
    Quant quant;
    std::string_view file;
  } cases[] = {{Quant::F32, "model.safetensors"}, {Quant::Q8_0, "model.q8.gguf"}, {Quant::Q4K, "model.q4k.gguf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quant.to_string());
    auto ck = checkpoint::Checkpoint::locate(written().plain.string(), {.quant = c.quant});
    ASSERT_TRUE(ck);
    EXPECT_EQ(ck->weights.filename(), c.file);
    SynthBuilder b = builder_for(written().plain, c.quant);
    b.max_tokens = 8;
    auto synth = SynthBuilder::build(std::move(b));
    ASSERT_TRUE(synth) << synth.error().to_string();
    // register_voices adds the checkpoint's voice files, which the debug text then lists as alice
    // and bob.
    ck->register_voices(*synth);
    EXPECT_EQ((*synth)->quant().value(), c.quant.value());
    EXPECT_EQ(synth->debug_string(), fmt::format(R"(Synth {{ device: "cpu", weights: "{}", sample_rate: 24000, )"
                                                 R"(voices: ["alice", "bob"] }})",
                                                 c.quant.to_string()));
    // The generated checkpoint has a speaker encoder, unlike the test parts used above.
    EXPECT_TRUE((*synth)->supports_voice_cloning());
    auto pcm = (*synth)->say("Hello.");
    ASSERT_TRUE(pcm) << pcm.error().to_string();
    EXPECT_FALSE(pcm->empty());
  }
}

TEST(SynthBuild, FailsAtTheFirstFailingStepInOrder) {
  const Written& w = written();
  TempDir scratch;
  const fs::path garbage = scratch.write("garbage.safetensors", "not a safetensors file");
  const struct {
    std::string_view step;
    std::function<void(SynthBuilder&)> change;
    Error::Kind kind;
    std::string want;  // the whole message, or a part of it after "~"
  } cases[] = {
      {"device", [](SynthBuilder& b) { b.device = DeviceKind::Cuda; }, Error::Kind::Unsupported, "~cuda"},
      {"weights is a folder",
       [&](SynthBuilder& b) {
         b.weights = w.plain;
         b.tokenizer_file = scratch / "no-tokenizer.json";  // never opened
       },
       Error::Kind::NotFound, "weights file not found: " + w.plain.string()},
      {"no tokenizer", [](SynthBuilder& b) { b.tokenizer_file.reset(); }, Error::Kind::Unsupported,
       "~no tokenizer available"},
      {"weights unreadable", [&](SynthBuilder& b) { b.weights = garbage; }, Error::Kind::Tensor, "~garbage"},
      {"model", [](SynthBuilder& b) { b.config.flow_lm.num_layers = 3; }, Error::Kind::Tensor, "~layers.2"},
      {"baked-in voice",
       [](SynthBuilder& b) { b.config.voices = {tts_model::VoiceConfig{"ghost", {}, "voices.ghost"}}; },
       Error::Kind::InvalidData, "~voices.ghost"},
      {"unused tensor", [&](SynthBuilder& b) { b = builder_for(w.stray); }, Error::Kind::Tensor,
       "~1 unused tensors [\"stray.weight\"]"},
      {"voice file",
       [&](SynthBuilder& b) {
         b.voice_files = {{"x", scratch / "missing.safetensors"}};
         b.voice = "nobody";
       },
       Error::Kind::Io, "~missing.safetensors"},
      {"voice file on baked-in voices",
       [&](SynthBuilder& b) {
         b = builder_for(w.baked);
         b.voice_files = {{"x", w.plain / "voices/alice.safetensors"}};
       },
       Error::Kind::Unsupported, "this checkpoint has baked-in voices and supports no other voice"},
      {"default voice",
       [&](SynthBuilder& b) {
         b.voice_files = {{"b", w.plain / "voices/alice.safetensors"}, {"a", w.plain / "voices/bob.safetensors"}};
         b.voice = "nobody";
       },
       Error::Kind::UnknownVoice, "no voice 'nobody' is registered; this model has a, b"},
  };
  // Each case starts from a working plain builder and breaks one step, checking that this step's
  // error, not a later one, comes back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    SynthBuilder b = builder_for(w.plain);
    c.change(b);
    auto synth = SynthBuilder::build(std::move(b));
    ASSERT_FALSE(synth);
    EXPECT_EQ(to_string(synth.error().kind()), to_string(c.kind)) << synth.error().to_string();
    // A leading "~" marks a fragment to look for; otherwise the whole message must match.
    if (c.want.starts_with("~")) {
      EXPECT_NE(synth.error().to_string().find(c.want.substr(1)), std::string::npos) << synth.error().to_string();
    } else {
      EXPECT_EQ(synth.error().to_string(), c.want);
    }
  }
}

TEST(SynthBuild, WarnsOfTheLanguageEvenWhenTheDeviceIsRefused) {
  SynthBuilder b = builder_for(written().plain);
  b.config.languages = {"de", "fr"};
  b.device = DeviceKind::Metal;
  base::trace::Capture capture;
  // The language warning is logged once, before the device refusal ends the build.
  ASSERT_FALSE(SynthBuilder::build(std::move(b)));
  const auto events = capture.events("vtts::synth");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::trace::Level::Warn);
  EXPECT_EQ(events[0].message, "text is normalized as en, but the model was trained for de, fr");
}

TEST(SynthBuild, BakedInVoicesLaterFilesAndTheDefaultVoice) {
  const Written& w = written();
  SynthBuilder baked = builder_for(w.baked);
  baked.voice = "narrator";
  auto synth = SynthBuilder::build(std::move(baked));
  ASSERT_TRUE(synth) << synth.error().to_string();
  EXPECT_EQ((*synth)->voices(), (std::vector<std::string>{"aside", "narrator"}));
  EXPECT_EQ((*synth)->default_voice(), "narrator");
  EXPECT_FALSE((*synth)->supports_voice_cloning());  // baked-in voices exclude cloning

  SynthBuilder twice = builder_for(w.plain);
  // Both files go under one name; the later file replaces the earlier one.
  twice.voice_files = {{"v", w.plain / "voices/alice.safetensors"}, {"v", w.plain / "voices/bob.safetensors"}};
  twice.voice = "v";
  twice.eos_threshold = 123.0f;
  auto built = SynthBuilder::build(std::move(twice));
  ASSERT_TRUE(built) << built.error().to_string();
  // dynamic_cast reaches BasicSynth members that SynthApi does not offer; the reference form
  // throws if the object is of another type.
  auto& of = dynamic_cast<SynthOf&>(**built);
  EXPECT_EQ(of.voice_for("v").value()->second->embedding.dim(1), 3u);  // bob's 3 frames, the later file
  EXPECT_EQ(of.parts().model->eos_threshold(), 123.0f);
  EXPECT_FALSE(of.parts().inline_decode);
}

}  // namespace
}  // namespace vtts::synth
