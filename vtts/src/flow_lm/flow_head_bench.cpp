// flow_head_bench: one frame's flow head (the Euler steps of latent sampling)
// on the realistic generated checkpoint, beside a plain read of as many bytes
// as its f32 weights.
//
//   flow_head_bench [--threads N] [--runs N] [--dir DIR]
//
// "from memory": before each run 256 MiB of other data are read, so the
// weights come from memory as in a session, where the backbone's and the
// codec's weights pass through the caches between two frames. "in cache": the
// same call repeated. The read runs over a buffer of the weights' size under
// the same two conditions: the bandwidth the flow head could reach.
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "flow_lm/flow_lm.hpp"
#include "synth/bench_args.hpp"
#include "tensor/weight_store.hpp"
#include "tok.hpp"
#include "tts_model/config.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using namespace vtts;
using Clock = std::chrono::steady_clock;
using velmur::bench::ms_since;

int fail(const std::string& message) {
  fmt::print(stderr, "flow_head_bench: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = bench::parse_options(argc, argv, {.runs = 31, .types = {"f32"}});
  if (!options) return fail(options.error());
  auto spec = bench::set_up(*options);
  if (!spec) return fail(spec.error());
  auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(*spec));
  if (!config) return fail(config.error().to_string());
  auto store = tensor::WeightStore::open(options->dir / "model.safetensors");
  if (!store) return fail(store.error().to_string());
  auto tok = tok::Tok::open(options->dir / "tokenizer.json");
  if (!tok) return fail(tok.error().to_string());
  auto model = tts_model::TTSModel::load(store->root(), std::make_unique<tok::Tok>(std::move(*tok)), *config, {},
                                         weight_type::WeightType::F32);
  if (!model) return fail(model.error().to_string());

  const flow_lm::FlowLM& lm = model->flow_lm();
  const uint64_t steps = model->lsd_decode_steps();
  const uint64_t c = spec->flow.flow_dim;
  const uint64_t blocks = spec->flow.flow_depth;
  // cond_embed, input_proj, per block two c x c and the 3c modulation, the final 2c modulation and projection.
  const uint64_t weight_floats =
      lm.cond_dim() * c + lm.ldim() * c + blocks * (2 * c * c + 3 * c * c) + 2 * c * c + c * lm.ldim();
  const double weight_mb = static_cast<double>(weight_floats) * 4.0 / 1e6;

  auto condition = tensor::Tensor::full({1, lm.cond_dim()}, 0.1f);
  auto x0 = tensor::Tensor::full({1, lm.ldim()}, 0.5f);
  auto conds = flow_lm::lsd_time_conditions(lm.flow_net(), steps);
  if (!condition || !x0 || !conds) return fail("cannot set up the flow head");

  const std::size_t evict_floats = std::size_t{64} << 20;
  const auto evict = velmur::bench::line_buffer(evict_floats, 1.0f);
  const auto same_size = velmur::bench::line_buffer(weight_floats, 1.0f);
  float sink = 0.0f;
  fmt::print("{} thread(s); flow head width {}, {} blocks, {} Euler step(s), {:.1f} MB of f32 weights a frame\n",
             tensor::num_threads(), c, blocks, steps, weight_mb);
  for (bool cold : {true, false}) {
    std::vector<double> head_ms, read_ms;
    for (std::size_t r = 0; r < options->runs; ++r) {
      if (cold) sink += velmur::bench::read_all(evict.get(), evict_floats);
      auto t = Clock::now();
      auto x = flow_lm::lsd_decode(lm.flow_net(), *condition, *x0, steps, *conds);
      if (!x) return fail(x.error().to_string());
      head_ms.push_back(ms_since(t));
      if (cold) sink += velmur::bench::read_all(evict.get(), evict_floats);
      t = Clock::now();
      sink += velmur::bench::read_all(same_size.get(), weight_floats);
      read_ms.push_back(ms_since(t));
    }
    const double head = velmur::bench::median(head_ms), read = velmur::bench::median(read_ms);
    fmt::print("{:<12} flow head {:.3f} ms ({:.1f} GB/s of weights), plain read {:.3f} ms ({:.1f} GB/s): {:.2f}x\n",
               cold ? "from memory" : "in cache", head, weight_mb / head, read, weight_mb / read, head / read);
  }
  return sink == 42.0f ? 2 : 0;
}
