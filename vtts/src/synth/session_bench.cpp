// session_bench: time to first audio and real-time factor of a session on the
// realistic generated checkpoint (flow width 1024, 6 layers; the codec at its
// full size), over a paragraph of about 60 words, per weight type and mode.
//
//   session_bench [--threads N] [--runs N] [--types f32,q8_0,q4k] [--dir DIR]
//                 [--modes two-thread,one-thread] [--pieces 0|1]
//
// --modes picks the session modes to time; --pieces 0 leaves out the timing
// of the first-audio path piece by piece and of the flow head (and with it
// the warm-up it gives the weights before the first session runs).
//
// The checkpoint is generated once into DIR (default: the build tree) and
// reused. Its end-of-speech threshold is raised so that every chunk runs to
// its frame budget: random weights would end speech at arbitrary frames.
// Time to first audio runs from the stream call (planning included) to the
// first PCM item; the real-time factor is audio seconds over wall seconds.
// Under each mode's line, the CPU time of its best run per 80 ms frame of
// audio, by thread (the generating threads and the pool's workers, read from
// /proc while they live), and the whole process's CPU time against the wall
// time of the CPUs it may use: what is left is time no thread computed.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "flow_lm/flow_lm.hpp"
#include "plan.hpp"
#include "synth/bench_args.hpp"
#include "synth/session_of.hpp"
#include "synth/session_ops.hpp"
#include "tensor/heap.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_store.hpp"
#include "tok.hpp"
#include "tts_model/config.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using namespace vtts;
using Clock = std::chrono::steady_clock;
using velmur::bench::median;
using velmur::bench::ms_since;
using velmur::bench::process_cpu_ms;

constexpr std::string_view kParagraph =
    "The old lighthouse stood at the edge of the cliff, its white paint peeling after decades of salt and wind. "
    "Every evening the keeper climbed the narrow stairs to light the lamp, counting each step as his father had "
    "done before him. Ships passing in the night never knew his name, yet they trusted the steady beam that "
    "guided them safely home through the fog.";

constexpr std::size_t kVoiceFrames = 125;
constexpr double kFrameMs = 80.0;
constexpr std::size_t kBudgetAfterVoice = 1059;  // room for chunks of up to 200 tokens

struct Run {
  double first_audio_ms = 0.0;
  double audio_s = 0.0;
  double wall_s = 0.0;
  synth::Pcm pcm;
  std::map<std::string, double> thread_ms;  // CPU ms by thread name
  double process_ms = 0.0;                  // CPU ms of the whole process
};

// CPU milliseconds of this process's live threads by id, with their names.
struct ThreadCpu {
  std::string name;
  double ms = 0.0;
};
using ThreadTimes = std::map<std::string, ThreadCpu>;

void read_thread_times(ThreadTimes& into) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat");
    ThreadCpu t;
    double ns = 0.0;
    if (!std::getline(comm, t.name) || !(stat >> ns)) continue;
    t.ms = ns * 1e-6;
    into[task.path().filename().string()] = t;
  }
}

// CPU ms per frame by thread name, spent between `before` and `after`.
std::map<std::string, double> cpu_by_name(const ThreadTimes& before, const ThreadTimes& after) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    out[t.name.starts_with("tensor-pool") ? "pool" : t.name] += t.ms - (b == before.end() ? 0.0 : b->second.ms);
  }
  return out;
}

int fail(const std::string& what) {
  fmt::print(stderr, "session_bench: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As velmur-say: fresh 4 KiB pages for every new thread's buffers would
  // otherwise make up half of a first session's first audio.
  (void)tensor::use_huge_page_heap();
  std::vector<bool> modes{false, true};  // inline_decode: two-thread, then one-thread
  bool pieces = true;
  auto options = bench::parse_options(argc, argv, {}, [&](std::string_view option, const std::string& value) {
    if (option == "--modes") {
      modes.clear();
      for (const std::string& m : velmur::bench::split_commas(value)) {
        if (m != "two-thread" && m != "one-thread") return false;
        modes.push_back(m == "one-thread");
      }
      return !modes.empty();
    }
    if (option == "--pieces") {
      pieces = value != "0";
      return true;
    }
    return false;
  });
  if (!options) return fail(options.error());
  const auto& [threads, runs, types, dir] = *options;
  auto spec = bench::set_up(*options);
  if (!spec) return fail(spec.error());
  auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(*spec));
  if (!config) return fail(config.error().to_string());
  config->eos_threshold = 1e30f;

  fmt::print("{} pool threads; paragraph of {} characters\n", tensor::num_threads(), kParagraph.size());
  fmt::print("{:<6} {:<11} {:>10} {:>9} {:>8} {:>8} {:>10}\n", "type", "mode", "first ms", "audio s", "wall s",
             "RTF", "max diff");
  for (const std::string& name : types) {
    auto type = weight_type::from_name(name);
    if (!type) return fail(fmt::format("unknown weight type '{}'", name));
    const std::filesystem::path file = name == "f32"    ? dir / "model.safetensors"
                                       : name == "q8_0" ? dir / "model.q8.gguf"
                                       : name == "q4k"  ? dir / "model.q4k.gguf"
                                                        : dir / "model.safetensors";  // quantised while loading
    auto store = tensor::WeightStore::open(file);
    if (!store) return fail(store.error().to_string());
    auto tok = tok::Tok::open(dir / "tokenizer.json");
    if (!tok) return fail(tok.error().to_string());
    auto model = tts_model::TTSModel::load(store->root(), std::make_unique<tok::Tok>(std::move(*tok)), *config, {},
                                           *type);
    if (!model) return fail(model.error().to_string());
    auto shared = std::make_shared<const tts_model::TTSModel>(std::move(*model));

    // A plain voice prompt of the catalog voice's length: priming is not measured.
    auto prompt = tensor::Tensor::full({1, kVoiceFrames, spec->flow.d_model}, 0.01f);
    auto primed = shared->init_flow_lm_state(1, kVoiceFrames);
    if (!prompt || !primed) return fail("cannot make the voice prompt");
    if (auto r = shared->prompt_audio(*primed, *prompt); !r) return fail(r.error().to_string());

    // The first-audio path piece by piece: the first chunk's prompt, one step
    // and one decode.
    if (pieces) {
      auto chunks = plan::chunks(*synth::ModelTraits<tts_model::TTSModel>::tokenizer(*shared), kParagraph, {}, 50,
                                 12.5);
      if (!chunks) return fail(chunks.error().to_string());
      auto state = synth::grow(*primed, kVoiceFrames + kBudgetAfterVoice).value();
      auto rng = flow_lm::NormalRng::create(42, 0.7f).value();
      auto codec = shared->mimi().init_state(1, 0).value();
      auto t0 = Clock::now();
      if (auto r = shared->prompt_text(state, chunks->front().tokens); !r) return fail(r.error().to_string());
      const double prompt_ms = ms_since(t0);
      t0 = Clock::now();
      auto step = shared->generate_step(state, flow_lm::StepInput::bos(1), rng);
      if (!step) return fail(step.error().to_string());
      const double step_ms = ms_since(t0);
      t0 = Clock::now();
      if (auto pcm = shared->decode_latent(step->latent, codec); !pcm) return fail(pcm.error().to_string());
      const double decode_ms = ms_since(t0);
      fmt::print("{:<6} first chunk {} tokens: prompt {:.1f} ms, step {:.1f} ms, decode {:.1f} ms\n", name,
                 chunks->front().tokens.size(), prompt_ms, step_ms, decode_ms);

      // The flow head's share of a step: the Euler steps with their time
      // conditions computed ahead (as sampling runs them) and step by step.
      const flow_lm::FlowLM& lm = shared->flow_lm();
      const uint64_t steps = shared->lsd_decode_steps();
      auto condition = tensor::Tensor::full({1, lm.cond_dim()}, 0.1f);
      auto x0 = tensor::Tensor::full({1, lm.ldim()}, 0.5f);
      auto conds = flow_lm::lsd_time_conditions(lm.flow_net(), steps);
      if (!condition || !x0 || !conds) return fail("cannot set up the flow head timing");
      auto median_ms = [&](std::span<const tensor::Tensor> precomputed) -> std::expected<double, std::string> {
        std::vector<double> ms;
        for (int i = 0; i < 31; ++i) {
          const auto t = Clock::now();
          if (auto r = flow_lm::lsd_decode(lm.flow_net(), *condition, *x0, steps, precomputed); !r)
            return std::unexpected(r.error().to_string());
          ms.push_back(ms_since(t));
        }
        return median(std::move(ms));
      };
      auto ahead = median_ms(*conds);
      auto each = median_ms({});
      if (!ahead || !each) return fail(!ahead ? ahead.error() : each.error());
      fmt::print("{:<6} flow head, {} Euler step(s): {:.3f} ms with time conditions ahead, {:.3f} ms step by step\n",
                 name, steps, *ahead, *each);
    }

    Run last[2];
    for (bool inline_decode : modes) {
      synth::SessionParts<tts_model::TTSModel> p{.model = shared,
                                                 .primed = synth::grow(*primed, kVoiceFrames + kBudgetAfterVoice).value()};
      p.modules = {comp::GainConfig{0.0f}, comp::LimiterConfig{3.0f, 1.0f, 100.0f}};
      p.frame_rate = 12.5;
      p.seed = 42;
      p.max_tokens = 50;
      p.seq_budget = kVoiceFrames + kBudgetAfterVoice;
      p.prefix_len = tts_model::filled_positions(p.primed);
      p.temperature = 0.7f;
      p.inline_decode = inline_decode;
      synth::SessionOf session(std::move(p));

      Run best;
      best.first_audio_ms = 1e300;
      best.wall_s = 1e300;
      for (std::size_t r = 0; r < runs; ++r) {
        Run run;
        ThreadTimes before, during;
        read_thread_times(before);
        auto sampled = Clock::now();
        const double cpu0 = process_cpu_ms();
        const auto start = Clock::now();
        auto stream = session.stream(kParagraph);
        if (!stream) return fail(stream.error().to_string());
        bool first = true;
        while (auto item = stream->next()) {
          if (!*item) return fail(item->error().to_string());
          if (first) run.first_audio_ms = ms_since(start);
          first = false;
          run.pcm.insert(run.pcm.end(), (*item)->begin(), (*item)->end());
          if (ms_since(sampled) >= 50.0) {  // the generating threads end with the stream
            read_thread_times(during);
            sampled = Clock::now();
          }
        }
        run.wall_s = ms_since(start) / 1000.0;
        run.process_ms = process_cpu_ms() - cpu0;
        read_thread_times(during);
        run.thread_ms = cpu_by_name(before, during);
        run.audio_s = static_cast<double>(run.pcm.size()) / shared->sample_rate();
        best.first_audio_ms = std::min(best.first_audio_ms, run.first_audio_ms);
        if (run.wall_s < best.wall_s) {
          best.wall_s = run.wall_s;
          best.audio_s = run.audio_s;
          best.thread_ms = run.thread_ms;
          best.process_ms = run.process_ms;
        }
        best.pcm = std::move(run.pcm);
      }
      std::string diff = "-";
      if (inline_decode && last[0].pcm.size() == best.pcm.size()) {
        float d = 0.0f;
        for (std::size_t i = 0; i < best.pcm.size(); ++i) d = std::max(d, std::abs(best.pcm[i] - last[0].pcm[i]));
        diff = fmt::format("{:.2g}", d);
      }
      fmt::print("{:<6} {:<11} {:>10.1f} {:>9.2f} {:>8.2f} {:>7.2f}x {:>10}\n", name,
                 inline_decode ? "one-thread" : "two-thread", best.first_audio_ms, best.audio_s, best.wall_s,
                 best.audio_s / best.wall_s, diff);
      const double frames = best.audio_s * 1000.0 / kFrameMs;
      std::string by_thread;
      for (const auto& [thread, ms] : best.thread_ms)
        if (ms / frames >= 0.005) by_thread += fmt::format(" {} {:.2f},", thread, ms / frames);
      const double wall_cpu_ms = best.wall_s * 1000.0 * static_cast<double>(tensor::machine_threads());
      fmt::print("{:<6} {:<11} CPU ms per frame:{} process {:.2f} of {} CPUs x wall {:.2f} ({:.0f}%)\n", name,
                 inline_decode ? "one-thread" : "two-thread", by_thread, best.process_ms / frames,
                 tensor::machine_threads(), best.wall_s * 1000.0 / frames, 100.0 * best.process_ms / wall_cpu_ms);
      std::fflush(stdout);
      last[inline_decode ? 1 : 0] = std::move(best);
    }
  }
  return 0;
}
