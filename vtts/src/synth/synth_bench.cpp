// synth_bench: time to first audio and real-time factor through the public
// interface (Synth::stream_with) on the realistic generated checkpoint (flow
// width 1024, 6 layers; the codec at full size), over a paragraph of about 60
// words, per weight type: once right after the voice is registered (the
// primed cache misses and the 125-frame voice prompt runs first) and then on
// a primed-cache hit.
//
//   synth_bench [--threads N] [--runs N] [--types f32,q8_0,q4k] [--dir DIR]
//
// The checkpoint is the one session_bench writes (generated into DIR on
// first use). The end-of-speech threshold is raised so every chunk runs to
// its frame budget. Medians of --runs runs; pin the process with taskset.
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
#include "synth/bench_args.hpp"
#include "synth/builder.hpp"
#include "synth/synth.hpp"
#include "tensor/heap.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using namespace vtts;
using Clock = std::chrono::steady_clock;
using velmur::bench::median;
using velmur::bench::ms_since;

constexpr std::string_view kParagraph =
    "The old lighthouse stood at the edge of the cliff, its white paint peeling after decades of salt and wind. "
    "Every evening the keeper climbed the narrow stairs to light the lamp, counting each step as his father had "
    "done before him. Ships passing in the night never knew his name, yet they trusted the steady beam that "
    "guided them safely home through the fog.";

struct Run {
  double first_audio_ms = 0.0;
  double rtf = 0.0;
};

int fail(const std::string& what) {
  fmt::print(stderr, "synth_bench: {}\n", what);
  return 1;
}

// One stream of the paragraph, read to its end.
std::expected<Run, std::string> speak(const synth::Synth& synth) {
  Run run;
  const auto start = Clock::now();
  auto stream = synth->stream_with(kParagraph, {});
  if (!stream) return std::unexpected(stream.error().to_string());
  std::size_t samples = 0;
  bool first = true;
  while (auto item = stream->next()) {
    if (!*item) return std::unexpected(item->error().to_string());
    if (first && !(*item)->empty()) {
      run.first_audio_ms = ms_since(start);
      first = false;
    }
    samples += (*item)->size();
  }
  const double wall_s = ms_since(start) / 1000.0;
  run.rtf = static_cast<double>(samples) / synth->sample_rate() / wall_s;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // As velmur-say: fresh 4 KiB pages for every new thread's buffers would
  // otherwise make up half of a first session's first audio.
  (void)tensor::use_huge_page_heap();
  auto options = bench::parse_options(argc, argv, {});
  if (!options) return fail(options.error());
  const auto& [threads, runs, types, dir] = *options;
  if (auto spec = bench::set_up(*options); !spec) return fail(spec.error());

  fmt::print("{} pool threads; paragraph of {} characters; medians of {} runs\n", tensor::num_threads(),
             kParagraph.size(), runs);
  fmt::print("{:<6} {:>14} {:>13} {:>10} {:>9}\n", "type", "miss first ms", "hit first ms", "miss RTF", "hit RTF");
  for (const std::string& name : types) {
    auto quant = synth::Quant::from_str(name);
    if (!quant) return fail(quant.error().to_string());
    auto ck = checkpoint::Checkpoint::locate(dir.string(), {.quant = *quant});
    if (!ck) return fail(ck.error().to_string());
    synth::SynthBuilder b;
    b.config = ck->config;
    b.weights = ck->weights;
    b.quant = *quant;
    b.tokenizer_file = ck->tokenizer;
    b.eos_threshold = 1e30f;
    b.post_chain = {comp::GainConfig{0.0f}, comp::LimiterConfig{3.0f, 1.0f, 100.0f}};
    auto synth = synth::SynthBuilder::build(std::move(b));
    if (!synth) return fail(synth.error().to_string());

    std::vector<double> miss_ms, hit_ms, miss_rtf, hit_rtf;
    for (std::size_t r = 0; r < runs; ++r) {
      // Registering the voice again forgets its primed state: the next stream primes.
      ck->register_voices(*synth);
      auto miss = speak(*synth);
      if (!miss) return fail(miss.error());
      auto hit = speak(*synth);
      if (!hit) return fail(hit.error());
      miss_ms.push_back(miss->first_audio_ms);
      miss_rtf.push_back(miss->rtf);
      hit_ms.push_back(hit->first_audio_ms);
      hit_rtf.push_back(hit->rtf);
    }
    fmt::print("{:<6} {:>14.1f} {:>13.1f} {:>9.2f}x {:>8.2f}x\n", name, median(miss_ms), median(hit_ms),
               median(miss_rtf), median(hit_rtf));
    std::fflush(stdout);
  }
  return 0;
}
