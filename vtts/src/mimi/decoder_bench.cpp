// decoder_bench: the codec decoder at the realistic checkpoint's sizes (512
// channels, a two-layer 8-head transformer over a 250-position window, ratios
// 6 5 4 behind a 16x latent upsampling), one latent frame (1920 samples, 80 ms)
// per call, as a session decodes. For each thread count:
//   ms/frame   wall time per frame, median over the runs
//   cpu ms     CPU time of the process per frame (all threads)
//   GFLOP/s    the frame's multiply-adds over its wall time
//   x limit    wall time over the time the FLOPs take at --peak-gflops
//   transf ms  the codec transformer alone (the rest is convolution)
//   faults     minor page faults per frame; ctxsw: context switches per frame
// The thread counts take turns run by run (a busy host slows each alike),
// and a line per further count gives its speed-up over the first as the
// median of the rounds' ratios.
// With --stages, each stage of a frame on its own (the same calls the decoder
// makes, in turn, each timed): ms per frame, GFLOP/s and x limit per stage.
// With --per-call N, each call decodes N frames at once, as a session's
// decoder does when it catches up (figures stay per frame).
//
//   decoder_bench [--threads 1,2] [--frames N] [--runs N] [--peak-gflops G] [--stages] [--per-call N]
//
// The weights are seeded random values in the checkpoint's layout, loaded
// through the weight store. Pin the process with taskset.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "mimi/decoder.hpp"
#include "synth/bench_args.hpp"
#include "tensor/thread_pool.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/random_weights.hpp"
#include "tts_model/config.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tensor::Shape;
using tensor::Tensor;
using vtts::mimi::MimiDecoder;
using velmur::bench::median;

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "decoder_bench: {}\n", message);
  std::exit(1);
}

template <class T>
T must(tensor::Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

// Floating-point operations (a multiply-add counts two) of one frame once the
// attention window is full.
double frame_flops(const MimiDecoder& dec) {
  double flops = 0.0;
  auto conv = [&](const Tensor& w, double t_out) {  // weight (Cout, Cin / groups, K)
    flops += 2.0 * static_cast<double>(w.elem_count()) * t_out;
  };
  auto convtr = [&](const Tensor& w, double t_in) {  // weight (Cin, Cout / groups, K)
    flops += 2.0 * static_cast<double>(w.elem_count()) * t_in;
  };
  double t = 1.0;
  if (dec.upsample()) {
    convtr(dec.upsample()->convtr().weight(), t);
    t *= static_cast<double>(dec.upsample()->convtr().stride());
  }
  const auto& tr = dec.decoder_transformer();
  if (tr.input_proj()) flops += 2.0 * static_cast<double>(tr.input_proj()->elem_count()) * t;
  for (const auto& layer : tr.transformer().layers()) {
    const auto& attn = std::get<vtts::transformer::MimiStreamingMultiheadAttention>(layer.self_attn);
    flops += 2.0 * t *
             static_cast<double>(attn.in_proj().elem_count() + attn.out_proj().elem_count() +
                                 layer.linear1.out_features() * layer.linear1.in_features() +
                                 layer.linear2.out_features() * layer.linear2.in_features());
    // Scores and weighted values over a full window.
    flops += 2.0 * 2.0 * t * static_cast<double>(attn.embed_dim() * attn.context());
  }
  for (const auto& p : tr.output_projs())
    if (p) flops += 2.0 * static_cast<double>(p->elem_count()) * t;
  conv(dec.decoder().input_conv.weight(), t);
  for (const auto& layer : dec.decoder().layers) {
    convtr(layer.upsample.weight(), t);
    t *= static_cast<double>(layer.upsample.stride());
    for (const auto& block : layer.residual_blocks)
      for (const auto& c : block.convs()) conv(c.weight(), t);
  }
  conv(dec.decoder().output_conv.weight(), t);
  return flops;
}

// One stage of a frame: its name, its FLOPs and the call that runs it on the
// previous stage's output.
struct Stage {
  std::string name;
  double flops = 0.0;
  std::function<Tensor(const Tensor&)> run;
};

double conv_flops(const Tensor& w, double t) { return 2.0 * static_cast<double>(w.elem_count()) * t; }

// The decoder's steps one by one over `state`, as decode_from_latent_step
// runs them.
std::vector<Stage> stages(const MimiDecoder& dec, vtts::mimi::MimiDecoderState& state) {
  std::vector<Stage> out;
  double t = 1.0;
  if (dec.upsample()) {
    out.push_back({"upsample", conv_flops(dec.upsample()->convtr().weight(), t),
                   [&](const Tensor& x) { return must(dec.upsample()->forward(x, *state.upsample), "upsample"); }});
    t *= static_cast<double>(dec.upsample()->convtr().stride());
  }
  out.push_back({"transformer", 0.0, [&](const Tensor& x) {
                   return must(dec.decoder_transformer().forward(x, state.transformer), "transformer").front();
                 }});
  out.push_back({"input conv", conv_flops(dec.decoder().input_conv.weight(), t), [&](const Tensor& x) {
                   return must(dec.decoder().input_conv.forward_elu_out(x, state.decoder.input_conv), "input conv");
                 }});
  for (size_t i = 0; i < dec.decoder().layers.size(); ++i) {
    const auto& layer = dec.decoder().layers[i];
    auto& ls = state.decoder.layers[i];
    out.push_back({fmt::format("{} convtr", i), conv_flops(layer.upsample.weight(), t), [&](const Tensor& x) {
                     return must(layer.upsample.forward(x, ls.upsample), "convtr");
                   }});
    t *= static_cast<double>(layer.upsample.stride());
    for (size_t j = 0; j < layer.residual_blocks.size(); ++j) {
      double f = 0.0;
      for (const auto& c : layer.residual_blocks[j].convs()) f += conv_flops(c.weight(), t);
      const bool last = j + 1 == layer.residual_blocks.size();
      out.push_back({fmt::format("{} block {}", i, j), f, [&, i, j, last](const Tensor& x) {
                       return must(dec.decoder().layers[i].residual_blocks[j].forward(
                                       x, state.decoder.layers[i].residual_blocks[j], last),
                                   "block");
                     }});
    }
  }
  out.push_back({"output conv", conv_flops(dec.decoder().output_conv.weight(), t), [&](const Tensor& x) {
                   return must(dec.decoder().output_conv.forward(x, state.decoder.output_conv), "output conv");
                 }});
  return out;
}

struct Usage {
  double cpu_ms = 0.0;
  long faults = 0;
  long switches = 0;
};

Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return Usage{ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt, u.ru_nvcsw + u.ru_nivcsw};
}

constexpr std::string_view kUsage =
    "usage: decoder_bench [--threads 1,2] [--frames N] [--runs N] [--peak-gflops G] [--stages] [--per-call N]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> threads{1, 2};
  size_t frames = 50, runs = 7, per_call = 1;
  double peak_gflops = 221.0;  // AVX-512 FMA peak of one core of the development machine
  bool by_stage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--stages") {
      by_stage = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "decoder_bench: {} needs a value\n{}", arg, kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--threads") threads = velmur::bench::split_sizes(value);
    else if (arg == "--frames") frames = std::max<size_t>(1, std::stoul(value));
    else if (arg == "--runs") runs = std::max<size_t>(1, std::stoul(value));
    else if (arg == "--peak-gflops") peak_gflops = std::stod(value);
    else if (arg == "--per-call") per_call = std::max<size_t>(1, std::stoul(value));
    else {
      fmt::print(stderr, "decoder_bench: unknown option '{}'\n{}", arg, kUsage);
      return 2;
    }
  }

  // The realistic codec behind a small flow model (only the codec runs here).
  auto spec = vtts::checkpoint_gen::realistic();
  spec.flow = vtts::checkpoint_gen::FlowSize{};
  spec.flow.ldim = vtts::checkpoint_gen::realistic().flow.ldim;
  spec.gguf.clear();
  spec.voices.clear();
  spec.codec_encoder = false;
  auto ck = must(vtts::testing::in_memory_checkpoint(spec), "checkpoint");
  const auto config = vtts::tts_model::TTSConfig::mimi_with_gelu(ck.config, ck.config.mimi);
  const auto dec = must(MimiDecoder::load(ck.store.root().pp("mimi"), config), "decoder");
  const double flops = frame_flops(dec);
  const double limit_ms = flops / (peak_gflops * 1e6);

  // Latents as the speech model hands them over: already through the quantizer.
  vtts::testing::Rng rng(3);
  std::vector<Tensor> latents;
  for (size_t f = 0; f < frames; ++f)
    latents.push_back(must(dec.quantizer().project(vtts::testing::random_tensor(rng, Shape{1, config.quantizer_dimension, per_call}, 1.0f)), "project"));

  // Enough frames first to fill the attention window.
  const size_t warm =
      (config.transformer_context / dec.decoder_transformer().transformer().layers().size() + 8 + per_call - 1) /
      per_call;
  fmt::print("codec decoder: {:.0f} MFLOP per frame ({} samples), {:.2f} ms at {:.0f} GFLOP/s; medians of {} runs of {} frames, {} a call\n",
             flops / 1e6, dec.samples_per_frame(), limit_ms, peak_gflops, runs, frames * per_call, per_call);
  fmt::print("{:>7} {:>9} {:>8} {:>8} {:>8} {:>10} {:>8} {:>7}\n", "threads", "ms/frame", "cpu ms", "GFLOP/s",
             "x limit", "transf ms", "faults", "ctxsw");
  // The thread counts take turns run by run, so that a busy host slows each
  // alike: the ratio of two counts is taken within each round.
  struct Series {
    vtts::mimi::MimiDecoderState state;
    vtts::transformer::StreamingTransformerState tstate;
    std::vector<double> wall, cpu, transf, faults, switches;
  };
  const Tensor upsampled =
      must(Tensor::zeros(Shape{1, config.dimension, dec.geometry().rate_factor() * per_call}), "input");
  auto use_threads = [](size_t n) {
    if (auto set = tensor::set_num_threads(n); !set) die(set.error().to_string());
  };
  std::vector<Series> series;
  for (size_t n : threads) {
    use_threads(n);
    Series s{must(dec.init_state(1, 0), "state"), must(dec.decoder_transformer().transformer().init_state(1, 0),
                                                        "transformer state"),
             {}, {}, {}, {}, {}};
    for (size_t f = 0; f < warm; ++f) (void)must(dec.decode_from_latent_step(latents[f % frames], s.state), "warm-up");
    for (size_t f = 0; f < warm; ++f) (void)must(dec.decoder_transformer().forward(upsampled, s.tstate), "warm-up");
    series.push_back(std::move(s));
  }
  for (size_t r = 0; r < runs; ++r)
    for (size_t i = 0; i < threads.size(); ++i) {
      Series& s = series[i];
      if (threads.size() > 1) use_threads(threads[i]);
      const Usage u0 = usage_now();
      const auto t0 = Clock::now();
      for (size_t f = 0; f < frames; ++f) (void)must(dec.decode_from_latent_step(latents[f], s.state), "decode");
      const auto t1 = Clock::now();
      const Usage u1 = usage_now();
      for (size_t f = 0; f < frames; ++f)
        (void)must(dec.decoder_transformer().forward(upsampled, s.tstate), "transformer");
      const auto t2 = Clock::now();
      const double nf = static_cast<double>(frames * per_call);
      s.wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / nf);
      s.transf.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / nf);
      s.cpu.push_back((u1.cpu_ms - u0.cpu_ms) / nf);
      s.faults.push_back(static_cast<double>(u1.faults - u0.faults) / nf);
      s.switches.push_back(static_cast<double>(u1.switches - u0.switches) / nf);
    }
  for (size_t i = 0; i < threads.size(); ++i) {
    const Series& s = series[i];
    const double ms = median(s.wall);
    fmt::print("{:>7} {:>9.3f} {:>8.3f} {:>8.1f} {:>8.2f} {:>10.3f} {:>8.1f} {:>7.1f}\n", threads[i], ms,
               median(s.cpu), flops / (ms * 1e6), ms / limit_ms, median(s.transf), median(s.faults),
               median(s.switches));
  }
  for (size_t i = 1; i < threads.size(); ++i) {
    std::vector<double> ratio;
    for (size_t r = 0; r < runs; ++r) ratio.push_back(series[0].wall[r] / series[i].wall[r]);
    fmt::print("{} threads over {}: {:.2f}x (median of the rounds' ratios)\n", threads[i], threads[0], median(ratio));
  }
  std::fflush(stdout);
  for (size_t i = 0; i < threads.size() && by_stage; ++i) {
    use_threads(threads[i]);
    auto& state = series[i].state;
    fmt::print("stages on {} thread(s)\n", threads[i]);

    // The transformer's FLOPs are the frame's less the convolutions'.
    auto steps = stages(dec, state);
    double conv_total = 0.0;
    for (const auto& st : steps) conv_total += st.flops;
    for (auto& st : steps)
      if (st.name == "transformer") st.flops = flops - conv_total;
    std::vector<std::vector<double>> times(steps.size());
    for (size_t r = 0; r < runs; ++r) {
      std::vector<double> sum(steps.size(), 0.0);
      for (size_t f = 0; f < frames; ++f) {
        Tensor y = latents[f];
        for (size_t s = 0; s < steps.size(); ++s) {
          const auto t0 = Clock::now();
          y = steps[s].run(y);
          sum[s] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
      }
      for (size_t s = 0; s < steps.size(); ++s) times[s].push_back(sum[s] / static_cast<double>(frames * per_call));
    }
    fmt::print("  {:<16} {:>9} {:>8} {:>8} {:>8}\n", "stage", "ms/frame", "MFLOP", "GFLOP/s", "x limit");
    for (size_t s = 0; s < steps.size(); ++s) {
      const double sms = median(times[s]);
      fmt::print("  {:<16} {:>9.3f} {:>8.1f} {:>8.1f} {:>8.2f}\n", steps[s].name, sms, steps[s].flops / 1e6,
                 steps[s].flops / (sms * 1e6), sms * peak_gflops * 1e6 / std::max(steps[s].flops, 1.0));
    }
    std::fflush(stdout);
  }
  return 0;
}
