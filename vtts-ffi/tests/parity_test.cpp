// The two engines on one generated checkpoint: the CPU speech model run frame
// by frame, and the Core ML engine on the folder exported from it. With no
// noise and an end-of-speech threshold never reached, both generate the same
// fixed number of frames from the same voice rows and tokens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "coreml.hpp"
#include "export/test_model.hpp"
#include "tok.hpp"
#include "tts_model/config.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur/driver/driver.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "weights/weights.hpp"

namespace vtts_ffi::coreml {
namespace {

namespace fs = std::filesystem;
namespace drv = vtts_coreml::velmur::driver;

constexpr std::size_t kFrames = 20;  // frames compared step by step (max_frames of the export)
// Frames spoken end to end. Free running, each side feeds its own latents
// back, and on random weights float16 rounding (~1e-3 at frame 0) grows
// about 1.4 times per frame; 8 frames keep the audio well apart from that.
constexpr std::size_t kSpokenFrames = 8;

class ZeroNoise final : public vtts::flow_lm::Rng {
 public:
  float sample() override { return 0.0f; }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

float rel_error(const std::vector<float>& got, const std::vector<float>& want) {
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    norm += double(want[i]) * want[i];
  }
  return static_cast<float>(std::sqrt(diff / std::max(norm, 1e-30)));
}

class EngineParity : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = vtts::model_export::test_model_spec();  // lsd with one decode step, no sinks
    auto done =
        vtts::model_export::write_test_model(root_ / "ckpt", model(), {.max_frames = kFrames, .temperature = 0.0});
    ASSERT_TRUE(done) << done.error();
    // Never end early: both sides run exactly kFrames frames.
    auto bundle = nlohmann::json::parse(read_text(model() / "bundle.json"));
    bundle["eos_threshold"] = 1e9;
    bundle["max_frames"] = kSpokenFrames;
    std::ofstream(model() / "bundle.json") << bundle.dump();
  }
  fs::path model() const { return root_ / "model"; }

  ::velmur::testing::TempDir temp_{"vtts-ffi-parity"};
  const fs::path root_ = temp_.path();
  vtts::checkpoint_gen::CheckpointSpec spec_;
};

TEST_F(EngineParity, CpuModelAndCoreMlEngineAgreeOnLatentsAndAudio) {
  const std::string text = "Hello there.";
  auto tok = vtts::tok::Tok::open(model() / "tokenizer.json");
  ASSERT_TRUE(tok);
  auto planned = plan(*tok, text, vtts::preprocess::Normalize::off(), 8);
  ASSERT_TRUE(planned) << planned.error();
  ASSERT_EQ(planned->size(), 1u);
  const std::vector<std::uint32_t> tokens = planned->front().tokens;
  ASSERT_GE(planned->front().frame_budget, kFrames);

  auto voice = load_voice(model(), "alice");
  ASSERT_TRUE(voice) << voice.error();
  auto bundle = parse_bundle(read_text(model() / "bundle.json"));
  ASSERT_TRUE(bundle) << bundle.error();
  DriverConfig c = bundle->config;
  c.max_frames = kFrames;

  // ---- CPU: voice rows and the text through the backbone, then the frames.
  auto store = tensor::WeightStore::open(root_ / "ckpt/model.safetensors");
  ASSERT_TRUE(store) << store.error().to_string();
  auto config = vtts::tts_model::parse_tts_config(read_text(root_ / "ckpt/config.json"));
  ASSERT_TRUE(config);
  auto cpu = vtts::tts_model::TTSModel::load(store->root(), nullptr, *config, {}, vtts::weight_type::WeightType::F32);
  ASSERT_TRUE(cpu) << cpu.error().to_string();
  ASSERT_EQ(cpu->lsd_decode_steps(), 1u);
  auto state = cpu->init_flow_lm_state(1, c.ctx);
  ASSERT_TRUE(state);
  auto rows = tensor::Tensor::from_vec(voice->emb, tensor::Shape{1, voice->positions, c.d});
  auto no_latents = tensor::Tensor::zeros(tensor::Shape{1, 0, c.ldim});
  ASSERT_TRUE(rows && no_latents);
  ASSERT_TRUE(cpu->run_backbone_and_increment(*state, *rows, *no_latents));
  ASSERT_TRUE(cpu->prompt_text(*state, tokens));
  auto codec = cpu->mimi().init_state(1, 0);
  ASSERT_TRUE(codec);
  ZeroNoise zero;
  std::vector<std::vector<float>> cpu_latents;
  std::vector<float> cpu_pcm;
  for (std::size_t f = 0; f < kFrames; ++f) {
    auto input = f == 0 ? vtts::flow_lm::StepInput::bos(1)
                        : vtts::flow_lm::StepInput::previous(*tensor::Tensor::from_vec(
                              cpu_latents.back(), tensor::Shape{1, 1, c.ldim}));
    auto step = cpu->generate_step(*state, input, zero);
    ASSERT_TRUE(step) << step.error().to_string();
    cpu_latents.push_back(step->latent.to_vec());
    auto pcm = cpu->decode_latent(step->latent, *codec);
    ASSERT_TRUE(pcm) << pcm.error().to_string();
    const auto block = pcm->to_vec();
    if (f < kSpokenFrames) cpu_pcm.insert(cpu_pcm.end(), block.begin(), block.end());
  }

  // ---- Core ML graphs step by step, each frame fed the CPU's previous
  // latent, so every frame compares one step of the two models.
  {
    auto host = vtts_coreml::Weights::open(model() / "host.safetensors");
    ASSERT_TRUE(host) << host.error();
    const auto w_in = *host->data("flow_lm.input_linear.weight");
    const auto bos = *host->data("flow_lm.bos_emb");
    const auto embed = *host->data("flow_lm.conditioner.embed.weight");
    const auto cond = *host->data("flow_lm.conditions");
    auto step_model = drv::load(model(), vtts_coreml::velmur::flow_lm::package_name(c.ctx, 1), false);
    auto prefill_model = drv::load(model(), vtts_coreml::velmur::flow_lm::package_name(c.ctx, c.prefill_len), false);
    ASSERT_TRUE(step_model && prefill_model);
    auto ring = drv::Ring::create(c, c.ctx);
    ASSERT_TRUE(ring);
    auto step = drv::Flow::create(std::move(*step_model), c, 1, c.ctx, *ring);
    auto prefill = drv::Flow::create(std::move(*prefill_model), c, c.prefill_len, c.ctx, *ring);
    ASSERT_TRUE(step && prefill);
    const std::vector<float> noise(c.ldim, 0.0f);
    for (std::size_t r = 0; r < voice->positions; ++r)
      ASSERT_TRUE(step->step(*ring, r, std::span(voice->emb).subspan(r * c.d, c.d), noise, {true}));
    std::vector<float> block(c.prefill_len * c.d, 0.0f);
    std::vector<bool> flags(c.prefill_len, false);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::copy_n(embed.begin() + static_cast<std::ptrdiff_t>(tokens[i] * c.d), c.d,
                  block.begin() + static_cast<std::ptrdiff_t>(i * c.d));
      flags[i] = true;
    }
    ASSERT_TRUE(prefill->step(*ring, voice->positions, block, noise, flags));
    std::vector<float> previous(bos.begin(), bos.end());
    for (std::size_t f = 0; f < kFrames; ++f) {
      std::vector<float> row(c.d);
      for (std::size_t j = 0; j < c.d; ++j) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c.ldim; ++k) sum += w_in[j * c.ldim + k] * previous[k];
        row[j] = sum + cond[j];
      }
      auto out = step->step(*ring, voice->positions + tokens.size() + f, row, noise, {true});
      ASSERT_TRUE(out) << out.error();
      EXPECT_LT(rel_error(out->latent, cpu_latents[f]), 1e-2f) << "frame " << f;
      previous = cpu_latents[f];
    }
  }

  // ---- The Core ML engine end to end, free running: the same audio.
  auto engine = Engine::open(model(), 0, "none");
  ASSERT_TRUE(engine) << engine.error();
  std::vector<float> pcm;
  auto stats = engine->speak(text, [&](std::span<const float> b) {
    pcm.insert(pcm.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->frames, kSpokenFrames);
  ASSERT_EQ(pcm.size(), cpu_pcm.size());
  double signal = 0, noise_energy = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    signal += double(cpu_pcm[i]) * cpu_pcm[i];
    noise_energy += (double(pcm[i]) - cpu_pcm[i]) * (double(pcm[i]) - cpu_pcm[i]);
  }
  ASSERT_GT(signal, 0.0);
  const double snr_db = 10.0 * std::log10(signal / std::max(noise_energy, 1e-30));
  EXPECT_GE(snr_db, 30.0);
  RecordProperty("snr_db", fmt::format("{:.1f}", snr_db));
}

}  // namespace
}  // namespace vtts_ffi::coreml
