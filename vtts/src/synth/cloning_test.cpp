// Voices cloned from recordings and made from speaker-encoder latents, on the
// tiny generated checkpoint's real speaker encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "checkpoint.hpp"
#include "synth/builder.hpp"
#include "synth/synth_of.hpp"
#include "testing/synth_fixture.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "voice_catalog.hpp"

namespace vtts::synth {
namespace {

namespace fs = std::filesystem;
using velmur::testing::TempDir;
using vtts::testing::TestSynth;

// Every recording here uses this rate, so `rate` samples are one second.
constexpr uint32_t rate = 24000;

// Turns a Result<void> into "(ok)" or its error text, so one string comparison checks both success
// and message.
std::string error_text(const Result<void>& r) { return r ? "(ok)" : r.error().to_string(); }

// A synthesizer over the tiny checkpoint with its speaker encoder and short
// prompt bounds (0.5 s to 1 s), so recordings stay small.
std::unique_ptr<TestSynth> cloning_synth(bool null_audio_empty = false, bool with_encoder = true) {
  // Every failure returns null, and callers assert on the pointer.
  vtts::testing::TestSynthOptions o;
  o.spec.cfg_null_audio_empty = null_audio_empty;
  auto parts = vtts::testing::test_parts(o);
  if (!parts) return nullptr;
  // At 24000 Hz these bounds mean a prompt needs at least 12000 samples, and anything past 24000
  // is cut.
  parts->config.audio_prompt_min_duration = 0.5f;
  parts->config.audio_prompt_max_duration = 1.0f;
  if (with_encoder) {
    // The speaker encoder is loaded from an in-memory checkpoint built from the same spec, so its
    // weights match the test parts.
    auto ck = vtts::testing::in_memory_checkpoint(o.spec);
    if (!ck) return nullptr;
    auto encoder = tts_model::MimiEnc::load(ck->store.root(), ck->config);
    if (!encoder) return nullptr;
    parts->speaker_encoder = std::move(*encoder);
  }
  return std::make_unique<TestSynth>(std::move(*parts));
}

// A vowel-like tone: a few harmonics under a slow tremolo, plus `offset`.
std::vector<float> recording(std::size_t n, float gain = 0.2f, float offset = 0.0f) {
  // Sums harmonics 1 to 4 of 140 Hz at amplitude 1/h, times a 3 Hz tremolo that swings between 0.2
  // and 1.0, then scales by gain and adds the offset.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    double x = 0;
    for (int h = 1; h <= 4; ++h) x += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
    v[i] = offset + gain * static_cast<float>(x * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3.0 * t)));
  }
  return v;
}

// Dereferences the lookup without a check, so it is only called after the voice has been
// registered.
const Voice& voice_of(const TestSynth& s, std::string_view name) { return *s.voice_for(name).value()->second; }

// A size mismatch is recorded as a failure, and only the common prefix is compared.
double max_abs_diff(const tensor::Tensor& a, const tensor::Tensor& b) {
  const std::vector<float> x = a.to_vec(), y = b.to_vec();
  EXPECT_EQ(x.size(), y.size());
  double d = 0;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) d = std::max(d, std::abs(double(x[i]) - y[i]));
  return d;
}

TEST(SynthCloning, EncodesTheLoudnessNormalisedPromptAndSilenceForGuidance) {
  auto s = cloning_synth();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->supports_voice_cloning());
  // One second fits within the 0.5 to 1 s bounds, so nothing is cut.
  const std::vector<float> pcm = recording(rate);
  const std::vector<float> pcm_copy = pcm;
  ASSERT_EQ(error_text(s->add_voice_from_pcm("a", pcm)), "(ok)");
  EXPECT_EQ(pcm, pcm_copy);  // the caller's samples are not touched
  const Voice& a = voice_of(*s, "a");
  // The embedding has shape (1, frames, 256).
  EXPECT_EQ(a.embedding.rank(), 3u);
  EXPECT_EQ(a.embedding.dim(0), 1u);
  EXPECT_EQ(a.embedding.dim(2), 256u);
  ASSERT_TRUE(a.null_embedding);
  EXPECT_EQ(a.null_embedding->shape(), a.embedding.shape());
  // The null embedding, used for guidance, must clearly differ from the voice's own embedding.
  EXPECT_GT(max_abs_diff(a.embedding, *a.null_embedding), 1e-3);
  EXPECT_FALSE(a.conditions);

  // Louder, offset and longer than the maximum: the same prompt once its
  // mean is removed, its loudness set and its tail cut.
  std::vector<float> louder = recording(rate + rate / 2, 0.7f, 0.1f);
  // 1.5 s at gain 0.7 with a 0.1 offset must match "a" within 1e-3 once the mean is removed, the
  // loudness normalised and the length cut to 1 s.
  ASSERT_EQ(error_text(s->add_voice_from_pcm("b", louder)), "(ok)");
  EXPECT_LT(max_abs_diff(voice_of(*s, "b").embedding, a.embedding), 1e-3);

  // Silence (and a constant) stays below the gate and is registered as is.
  ASSERT_EQ(error_text(s->add_voice_from_pcm("quiet", std::vector<float>(rate, 0.3f))), "(ok)");
  // A constant 0.3 ends up with the same embedding as the null branch, within 1e-6.
  EXPECT_LT(max_abs_diff(voice_of(*s, "quiet").embedding, *a.null_embedding), 1e-6);

  // With cfg_null_audio_empty set, cloning produces no null embedding.
  auto no_null = cloning_synth(/*null_audio_empty=*/true);
  ASSERT_TRUE(no_null);
  ASSERT_EQ(error_text(no_null->add_voice_from_pcm("a", pcm)), "(ok)");
  EXPECT_FALSE(voice_of(*no_null, "a").null_embedding);
}

TEST(SynthCloning, RefusalsComeInOrderAndChangeNothing) {
  auto s = cloning_synth();
  ASSERT_TRUE(s);
  ASSERT_EQ(error_text(s->add_voice_from_pcm("a", recording(rate))), "(ok)");
  // Opening a session primes voice "a", which is why primed_count is 1. Every refusal below must
  // leave that count alone.
  auto session = s->session_at(Defaults{.voice = "a", .max_tokens = 8, .temperature = 0.7f}, 600);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_EQ(s->primed_count(), 1u);
  const std::vector<float> before = voice_of(*s, "a").embedding.to_vec();

  std::vector<float> with_nan = recording(rate);
  with_nan[17] = NAN;
  // The calls run in order while the array is initialised, all aimed at "a". 11999 samples is
  // 0.49996 s, printed as 0.50s, one short of 12000. 2^40 times 2^40 exceeds 64 bits, yet the
  // count message is still given. Channels come first, so in 2 x 4 values index 7 is channel 1,
  // frame 3.
  const struct {
    const char* what;
    Result<void> result;
    std::string_view message;
  } failures[] = {
      {"short", s->add_voice_from_pcm("a", recording(11999)),
       "voice prompt is too short: got 11999 samples (0.50s at 24000Hz), need at least 12000 (0.50s)"},
      {"nan", s->add_voice_from_pcm("a", with_nan), "voice prompt has a non-finite value (NaN) at sample 17"},
      {"latent count", s->add_voice_from_latents("a", std::vector<float>(10), 3, 4),
       "latents have 10 values, expected 3 x 4"},
      {"latent overflow", s->add_voice_from_latents("a", std::vector<float>(4), std::size_t(1) << 40, std::size_t(1) << 40),
       "latents have 4 values, expected 1099511627776 x 1099511627776"},
      {"latent nan", s->add_voice_from_latents("a", std::vector<float>{0, 0, 0, 0, 0, 0, 0, INFINITY}, 2, 4),
       "latents have a non-finite value (inf) at channel 1, frame 3"},
      // 12 values pass the count and reach the projection, which takes 16 channels.
      {"latent channels", s->add_voice_from_latents("a", std::vector<float>(12), 3, 4),
       "`speaker_wavs` in the voice latents has 3 channels but the speaker projection takes 16"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(error_text(f.result), f.message);
  }
  // The embedding must be bitwise unchanged after every refusal.
  EXPECT_EQ(voice_of(*s, "a").embedding.to_vec(), before);
  EXPECT_EQ(s->primed_count(), 1u);

  // A second registration replaces the voice and drops its primed state.
  ASSERT_EQ(error_text(s->add_voice_from_pcm("a", recording(rate, 0.2f, 0.0f))), "(ok)");
  EXPECT_EQ(s->primed_count(), 0u);

  auto no_encoder = cloning_synth(false, /*with_encoder=*/false);
  ASSERT_TRUE(no_encoder);
  // Without a speaker encoder, cloning from PCM is refused, though latents need only the
  // projection.
  EXPECT_FALSE(no_encoder->supports_voice_cloning());
  EXPECT_EQ(error_text(no_encoder->add_voice_from_pcm("a", recording(rate))),
            "this checkpoint has no speaker encoder, so it cannot clone voices");

  auto parts = vtts::testing::test_parts();
  ASSERT_TRUE(parts);
  parts->config.voices = {tts_model::VoiceConfig{"narrator", {}, "voices.narrator"}};
  TestSynth baked(std::move(*parts));  // and no speaker encoder: the baked-in refusal comes first
  const std::string refusal = "this checkpoint has baked-in voices and supports no other voice";
  // Even empty PCM draws the baked-in refusal, so that check precedes input validation on both
  // paths.
  EXPECT_EQ(error_text(baked.add_voice_from_pcm("x", {})), refusal);
  EXPECT_EQ(error_text(baked.add_voice_from_latents("x", std::vector<float>(10), 3, 4)), refusal);
}

TEST(SynthCloning, LatentsAreProjectedToAVoiceWithoutNullBranch) {
  auto s = cloning_synth(false, /*with_encoder=*/false);  // the projection alone is enough
  ASSERT_TRUE(s);
  const std::size_t channels = 16, frames = 5;
  std::vector<float> latents(channels * frames);
  // Fills the latents with values cycling 0, 0.01, ..., 0.06.
  for (std::size_t i = 0; i < latents.size(); ++i) latents[i] = 0.01f * float(i % 7);
  ASSERT_EQ(error_text(s->add_voice_from_latents("lat", latents, channels, frames)), "(ok)");
  const Voice& v = voice_of(*s, "lat");
  // Latents give one embedding frame per input frame and never a null branch.
  EXPECT_EQ(v.embedding.shape(), (tensor::Shape{1, frames, 256}));
  EXPECT_FALSE(v.null_embedding);
  // Channels first: frame t of the embedding is the projection of column t.
  const tensor::Tensor& proj = *vtts::testing::CountingModel::Inner::speaker_proj(*s->parts().model->inner);
  const std::vector<float> w = proj.to_vec(), e = v.embedding.to_vec();
  double want = 0;
  // Latents are indexed c*frames+t and the projection weight is (width, channels) row-major. So
  // output channel 3 of frame 2 is row 3 of the weight dotted with column 2, stored at e[2*256+3].
  for (std::size_t c = 0; c < channels; ++c) want += double(w[3 * channels + c]) * latents[c * frames + 2];
  EXPECT_NEAR(e[2 * 256 + 3], want, 1e-5);

  vtts::testing::TestSynthOptions o;
  // A spec without a speaker projection makes latents unusable, which is reported as InvalidData.
  o.spec.flow.speaker_proj = false;
  TestSynth no_proj(*vtts::testing::test_parts(o));
  auto r = no_proj.add_voice_from_latents("lat", latents, channels, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidData);
  EXPECT_TRUE(r.error().to_string().starts_with("the voice latents holds `speaker_wavs` latents, but this checkpoint "
                                                "has no speaker projection"))
      << r.error().to_string();
}

// ---- end to end: a spoken recording, a built synthesizer, a catalog ----

bool has_program(const char* name) {
  // `command -v` exits 0 only when the program is on PATH; its output is discarded.
  return std::system(fmt::format("command -v {} > /dev/null 2>&1", name).c_str()) == 0;
}

// espeak-ng's speech of `text` at 24 kHz, mono float, through sox.
std::vector<float> spoken(const TempDir& dir, const std::string& text) {
  // espeak-ng writes a WAV, and sox converts it to raw 32-bit float mono at 24 kHz, read back as
  // native floats. The text sits inside single quotes, so it must not contain one.
  const fs::path wav = dir / "espeak.wav", raw = dir / "espeak.f32";
  const std::string cmd = fmt::format("espeak-ng -w '{}' '{}' && sox '{}' -r 24000 -c 1 -e floating-point -b 32 -t raw '{}'",
                                      wav.string(), text, wav.string(), raw.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Trailing bytes that do not make a whole float are dropped by the division.
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  return pcm;
}

TEST(SynthCloningEndToEnd, ClonesASpokenRecordingAndTakesCatalogVoicesOnDemand) {
  if (!has_program("espeak-ng") || !has_program("sox")) GTEST_SKIP() << "espeak-ng and sox make the recording";
  TempDir dir;
  auto spec = checkpoint_gen::tiny();
  spec.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  spec.gguf.clear();
  spec.speaker_codec = {"speaker_mimi", spec.codec};  // the voice encoder apart from the decoder's codec
  ASSERT_TRUE(checkpoint_gen::write_checkpoint(dir / "ck", spec));
  auto ck = checkpoint::Checkpoint::locate((dir / "ck").string(), {});
  ASSERT_TRUE(ck) << ck.error().to_string();
  SynthBuilder b;
  b.config = ck->config;
  b.config.audio_prompt_min_duration = 1.0f;  // espeak says a sentence in about two seconds
  b.weights = ck->weights;
  b.tokenizer_file = ck->tokenizer;
  b.max_tokens = 8;
  b.eos_threshold = 1e30f;
  auto synth = SynthBuilder::build(std::move(b));
  ASSERT_TRUE(synth) << synth.error().to_string();
  ASSERT_TRUE((*synth)->supports_voice_cloning());
  ASSERT_EQ((*synth)->voice_prompt_sample_rate(), 24000u);

  const std::vector<float> pcm = spoken(dir, "The quick brown fox jumps over the lazy dog.");
  // The recording must be longer than one second to pass the 1 s minimum set above.
  ASSERT_GT(pcm.size(), 24000u);
  ASSERT_EQ(error_text((*synth)->add_voice_from_pcm("fox", pcm)), "(ok)");
  Pcm fox;
  // Speaks once unguided and once with guidance coefficient 1.5, keeping the unguided speech for
  // the comparison below.
  for (std::optional<float> cfg : {std::optional<float>{}, std::optional<float>{1.5f}}) {
    SCOPED_TRACE(cfg ? "guided" : "unguided");
    auto speech = (*synth)->say_with("Hello.", SpeechOptions{.voice = "fox", .cfg_coef = cfg});
    ASSERT_TRUE(speech) << speech.error().to_string();
    EXPECT_FALSE(speech->empty());
    if (!cfg) fox = std::move(*speech);
  }

  // A catalog beside the checkpoint names one of its voice files.
  dir.write("catalog/voices.jsonl", R"({"name": "Zoë", "filename": "zoe.safetensors", "voice_id": "z-1"})" "\n");
  // The catalog entry's file is a copy of one of the checkpoint's own voice files.
  fs::copy_file(dir / "ck/voices/alice.safetensors", dir / "catalog/zoe.safetensors");
  auto catalog = voice_catalog::VoiceCatalog::create((dir / "catalog").string());
  ASSERT_TRUE(catalog);
  // Registering by "ZOE" finds the entry whatever the case and returns the catalog's name, "Zoë",
  // for use as the voice.
  auto name = catalog->register_voice(*synth, "ZOE");
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(*name, "Zoë");
  auto speech = (*synth)->say_with("Hello.", SpeechOptions{.voice = *name});
  ASSERT_TRUE(speech) << speech.error().to_string();
  EXPECT_FALSE(speech->empty());
  EXPECT_NE(*speech, fox);  // same text and seed: the voice makes the difference

  // Prompt bounds that contradict each other are refused when the encoder loads.
  SynthBuilder inverted;
  inverted.config = ck->config;
  // A minimum of 11 s exceeds the checkpoint's 10 s maximum, so the build fails.
  inverted.config.audio_prompt_min_duration = 11.0f;
  inverted.weights = ck->weights;
  inverted.tokenizer_file = ck->tokenizer;
  auto refused = SynthBuilder::build(std::move(inverted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidData);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "audio_prompt_min_duration (11s) is greater than audio_prompt_max_duration (10s)"));
}

}  // namespace
}  // namespace vtts::synth
