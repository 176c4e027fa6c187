// The Core ML speech driver on a realistic exported model folder: ms per step
// graph and codec graph prediction, time to first audio and real-time factor
// of whole chunks. Medians of several runs. Pin the cores for stable figures:
//   taskset -c 0,1 driver_bench --work DIR --threads 2
// DIR keeps the generated checkpoint and its export between runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "coreml.hpp"
#include "export/model_export.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur/driver/driver.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur_testing/bench.hpp"
#include "weights/weights.hpp"

namespace {

namespace fs = std::filesystem;
namespace drv = vtts_coreml::velmur::driver;
using Clock = std::chrono::steady_clock;
using velmur::bench::median;
using velmur::bench::ms_since;

int fail(const std::string& m) {
  std::fprintf(stderr, "driver_bench: %s\n", m.c_str());
  return 1;
}

// The realistic checkpoint with what the graphs reproduce exactly.
vtts::checkpoint_gen::CheckpointSpec realistic_exportable() {
  auto s = vtts::checkpoint_gen::realistic();
  const auto small = vtts::checkpoint_gen::exportable(s.codec.transformer_context - 1);
  s.gguf.clear();
  s.flow.gelu = small.flow.gelu;
  s.codec.gelu = small.codec.gelu;
  s.quantizer_bias = small.quantizer_bias;
  s.codec_encoder = small.codec_encoder;
  s.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "velmur-driver-bench";
  std::size_t threads = 2, runs = 5, frames = 50, tokens = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--work") work = argv[i + 1];
    else if (a == "--threads") threads = std::stoul(argv[i + 1]);
    else if (a == "--runs") runs = std::stoul(argv[i + 1]);
    else if (a == "--frames") frames = std::stoul(argv[i + 1]);
    else return fail(fmt::format("unknown option {}", a));
  }
  if (auto set = tensor::set_num_threads(threads); !set) return fail(set.error().to_string());
  const fs::path ckpt = work / "checkpoint", model = work / "model";
  if (!fs::exists(model / "bundle.json")) {
    std::fprintf(stderr, "generating and exporting a realistic checkpoint into %s ...\n", work.c_str());
    fs::remove_all(work);
    if (auto w = vtts::checkpoint_gen::write_checkpoint(ckpt, realistic_exportable()); !w) return fail(w.error().to_string());
    vtts::model_export::ExportOptions o;
    o.progress = [](std::string_view line) { std::fprintf(stderr, "  %.*s\n", int(line.size()), line.data()); };
    if (auto e = vtts::model_export::export_model(ckpt, model, o); !e) return fail(e.error());
  }
  std::ifstream in(model / "bundle.json");
  const std::string bundle_json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bundle = vtts_ffi::coreml::parse_bundle(bundle_json);
  if (!bundle) return fail(bundle.error());
  drv::DriverConfig c = bundle->config;
  c.eos_threshold = 1e30f;  // random weights: run every chunk to its budget
  auto voice_file = vtts_coreml::Weights::open(model / "voices/alice.safetensors");
  if (!voice_file) return fail(voice_file.error());
  const auto emb = voice_file->get("emb");
  if (!emb) return fail(emb.error());
  drv::Voice voice{{emb->values.begin(), emb->values.end()}, std::nullopt,
                   static_cast<std::size_t>(emb->shape.size() == 3 ? emb->shape[1] : emb->shape[0])};

  auto t0 = Clock::now();
  auto m = drv::Velmur::load(model, c, voice);
  if (!m) return fail(m.error());
  const double load_ms = ms_since(t0);

  // Step graph alone, on a ring holding the voice and a chunk.
  auto step_model = drv::load(model, vtts_coreml::velmur::flow_lm::package_name(c.ctx, 1), false);
  auto ring = drv::Ring::create(c, c.ctx);
  if (!step_model || !ring) return fail("step graph or ring");
  auto flow = drv::Flow::create(std::move(*step_model), c, 1, c.ctx, *ring);
  if (!flow) return fail(flow.error());
  ring->pos = voice.positions + c.prefill_len;
  std::fill(ring->valid.begin(), ring->valid.begin() + static_cast<std::ptrdiff_t>(ring->pos), true);
  std::vector<double> step_ms, decode_ms;
  const std::vector<float> row(c.d, 0.1f), noise(c.ldim, 0.0f);
  for (std::size_t i = 0; i < 20; ++i) {
    t0 = Clock::now();
    auto s = flow->step(*ring, ring->pos, row, noise, {true});
    if (!s) return fail(s.error());
    step_ms.push_back(ms_since(t0));
  }
  auto codec = drv::load(model, vtts_coreml::velmur::mimi::package_name(c.mimi_window), false);
  if (!codec) return fail(codec.error());
  auto stream = drv::MimiStream::create(*codec, c.mimi_window, c.ldim);
  if (!stream) return fail(stream.error());
  for (std::size_t i = 0; i < 20; ++i) {
    t0 = Clock::now();
    auto pcm = stream->decode(i, noise);
    if (!pcm) return fail(pcm.error());
    decode_ms.push_back(ms_since(t0));
  }

  std::vector<std::uint32_t> ids(std::min(tokens, c.prefill_len));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(10 + 37 * i % 3000);
  std::vector<double> first_ms, rtf, total_ms;
  for (std::size_t r = 0; r < runs; ++r) {
    auto st = m->generate(ids, 0, frames, [](std::span<const float>) { return true; });
    if (!st) return fail(st.error());
    const double elapsed = std::chrono::duration<double, std::milli>(st->elapsed).count();
    first_ms.push_back(std::chrono::duration<double, std::milli>(st->time_to_first_audio).count());
    total_ms.push_back(elapsed);
    rtf.push_back(static_cast<double>(st->samples) / 24000.0 * 1000.0 / elapsed);
  }
  fmt::print("model d={} heads={} layers={} ctx={} prefill={} window={}; {} tensor threads; {} runs\n", c.d, c.heads,
             c.layers, c.ctx, c.prefill_len, c.mimi_window, threads, runs);
  fmt::print("load (graphs compiled on the first run, voice conditioned): {:.0f} ms\n", load_ms);
  fmt::print("step graph: {:.2f} ms per frame (median of 20)\n", median(step_ms));
  fmt::print("codec graph: {:.2f} ms per frame (median of 20)\n", median(decode_ms));
  fmt::print("chunk of {} tokens, {} frames ({:.2f} s of audio): first audio {:.1f} ms, total {:.0f} ms, "
             "{:.2f}x real time (medians)\n",
             ids.size(), frames, static_cast<double>(frames) * 0.08, median(first_ms), median(total_ms), median(rtf));
  return 0;
}
