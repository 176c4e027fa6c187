// startup_bench: where the time goes between opening a checkpoint and its
// first audio, on the realistic generated checkpoint, per weight type:
//
//   open     the weights file opened and indexed
//   model    the speech model loaded from it (projections, codec)
//   encoder  the speaker encoder loaded (only checkpoints that clone voices)
//   build    the whole synthesizer built (all of the above, the voices, checks)
//   prime    the catalog voice's prompt through the backbone (a cache miss)
//   forward  the same prompt through the bare transformer: what priming needs
//            (both with the weights' pages already faulted in)
//   miss     stream call to first audio on a fresh synthesizer (primes first)
//   hit      stream call to first audio once the voice is primed
//
// The prompt's work is also given as the time it would take at the machine's
// peak (--peak-gflops per thread, times the threads), for comparison.
//
//   startup_bench [--threads N] [--runs N] [--types q8_0,q4k] [--dir DIR] [--peak-gflops G]
//
// Every figure is the median of --runs runs, each on a freshly opened file;
// pin the process with taskset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checkpoint.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "loader/weights.hpp"
#include "synth/bench_args.hpp"
#include "synth/builder.hpp"
#include "synth/synth.hpp"
#include "tensor/heap.hpp"
#include "tensor/thread_pool.hpp"
#include "tok.hpp"
#include "tts_model/mimi_enc.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using namespace vtts;
using Clock = std::chrono::steady_clock;
using velmur::bench::median;
using velmur::bench::ms_since;

constexpr std::string_view kSentence = "The old lighthouse stood at the edge of the cliff.";

int fail(const std::string& what) {
  fmt::print(stderr, "startup_bench: {}\n", what);
  return 1;
}

[[noreturn]] void die(std::string_view what, const std::string& error) {
  fmt::print(stderr, "startup_bench: {}: {}\n", what, error);
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) die(what, r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Stream call to the first non-empty PCM item; the rest is drained.
double first_audio_ms(const synth::Synth& synth) {
  const auto start = Clock::now();
  auto stream = must(synth->stream_with(kSentence, {}), "stream");
  double first = 0.0;
  while (auto item = stream.next()) {
    if (!*item) die("speaking", item->error().to_string());
    if (first == 0.0 && !(*item)->empty()) first = ms_since(start);
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up as velmur-say has it, on the huge-page heap.
  (void)tensor::use_huge_page_heap();
  double peak_gflops = 0.0;
  auto options = bench::parse_options(argc, argv, {.runs = 5, .types = {"q8_0", "q4k"}},
                                      [&](std::string_view option, const std::string& value) {
                                        if (option != "--peak-gflops") return false;
                                        peak_gflops = std::stod(value);
                                        return true;
                                      });
  if (!options) return fail(options.error());
  const auto& [threads, runs, types, dir] = *options;
  if (auto spec = bench::set_up(*options); !spec) return fail(spec.error());

  fmt::print("{} pool threads; medians of {} runs; sentence of {} characters\n", tensor::num_threads(), runs,
             kSentence.size());
  fmt::print("{:<6} {:>7} {:>7} {:>8} {:>7} {:>7} {:>8} {:>8} {:>7} {:>7}\n", "type", "open", "model", "encoder",
             "build", "prime", "forward", "at peak", "miss", "hit");
  for (const std::string& name : types) {
    const auto quant = must(synth::Quant::from_str(name), "weight type");
    const auto ck = must(checkpoint::Checkpoint::locate(dir.string(), {.quant = quant}), "checkpoint");
    std::vector<double> open_ms, model_ms, encoder_ms, build_ms, prime_ms, forward_ms, miss_ms, hit_ms;
    double peak_ms = 0.0;
    for (std::size_t r = 0; r < runs; ++r) {
      auto t = Clock::now();
      const auto store = must(loader::load_weights(ck.weights), "weights");
      open_ms.push_back(ms_since(t));
      t = Clock::now();
      auto tok = must(tok::Tok::open(*ck.tokenizer), "tokenizer");
      const auto model = must(tts_model::TTSModel::load(store.root(), std::make_unique<tok::Tok>(std::move(tok)),
                                                        ck.config, {}, quant.weight_type()),
                              "model");
      model_ms.push_back(ms_since(t));
      t = Clock::now();
      if (auto enc = tts_model::MimiEnc::load(store.root(), ck.config)) encoder_ms.push_back(ms_since(t));

      // The catalog voice's prompt length, as priming sees it.
      const std::size_t frames = 125, d_model = ck.config.flow_lm.d_model;
      const auto prompt = must(tensor::Tensor::full({1, frames, d_model}, 0.01f), "prompt");
      const auto input = must(tensor::Tensor::full({1, frames + 1, d_model}, 0.01f), "input");
      auto bare_pass = [&] {
        auto bare = must(model.init_flow_lm_state(1, frames + 1), "state");
        must(model.flow_lm().transformer().forward(input, bare.transformer), "forward");
      };
      // The first pass over freshly mapped weights also faults their pages in
      // (the "miss" figure below includes that); both timed passes run warm.
      bare_pass();
      auto state = must(model.init_flow_lm_state(1, frames + 1), "state");
      t = Clock::now();
      must(model.prompt_audio(state, prompt), "prime");
      prime_ms.push_back(ms_since(t));
      t = Clock::now();
      bare_pass();
      forward_ms.push_back(ms_since(t));
      if (peak_gflops > 0) {
        // Two operations per weight and position; attention is a few percent at this length.
        const double ffn = static_cast<double>(ck.config.flow_lm.dim_feedforward);
        const double per_layer = 4.0 * d_model * d_model + 2.0 * d_model * ffn;
        const double flop = 2.0 * per_layer * ck.config.flow_lm.num_layers * (frames + 1);
        peak_ms = flop / (peak_gflops * 1e9 * tensor::num_threads()) * 1e3;
      }

      t = Clock::now();
      synth::SynthBuilder b;
      b.config = ck.config;
      b.weights = ck.weights;
      b.quant = quant;
      b.tokenizer_file = ck.tokenizer;
      b.eos_threshold = 1e30f;
      auto synth = must(synth::SynthBuilder::build(std::move(b)), "build");
      ck.register_voices(synth);
      build_ms.push_back(ms_since(t));
      miss_ms.push_back(first_audio_ms(synth));
      hit_ms.push_back(first_audio_ms(synth));
    }
    fmt::print("{:<6} {:>7.1f} {:>7.1f} {:>8.1f} {:>7.1f} {:>7.1f} {:>8.1f} {:>8.1f} {:>7.1f} {:>7.1f}\n", name,
               median(open_ms), median(model_ms), median(encoder_ms), median(build_ms), median(prime_ms),
               median(forward_ms), peak_ms, median(miss_ms), median(hit_ms));
    std::fflush(stdout);
  }
  return 0;
}
