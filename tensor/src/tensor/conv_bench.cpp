// conv_bench: the codec decoder's convolutions of one frame (batch 1), called
// as the streaming decoder calls them (the input conv with its output ELU,
// each transposed convolution streamed with its carry, each residual block's
// pair in one call, the output conv reading its chunk in place), weights
// packed at load. Per call and thread count:
// microseconds and GFLOP/s, medians of the runs, and the sum over the frame.
// With --cold, a 64 MB buffer is read between calls and then the call's
// inputs again, so that its weights come from memory and its activations from
// cache, as in a session: the backbone thread and the rest of the frame run
// between two uses of a weight, the previous stage has just written the input.
//
//   conv_bench [--threads 1,2] [--runs N] [--cold] [--parts] [--only NAME]
//
// Pin the process with taskset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/conv.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/heap.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
T must(tensor::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "conv_bench: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Call {
  std::string name;
  double flops = 0.0;
  std::function<void()> run;
  std::vector<tensor::Tensor> inputs;  // read back into cache after a --cold flush
};

// The frame's calls at the realistic codec's sizes: 512 channels at 16
// positions, ratios 6 5 4, residual blocks of kernel 3 then 1 at half width.
std::vector<Call> frame_calls(bool parts) {
  std::vector<Call> out;
  uint32_t seed = 1;
  auto rnd = [&](tensor::Shape s) { return tensor::test::random(s, seed++, -0.1f, 0.1f); };
  {
    const size_t cin = 512, cout = 512, k = 7, t = 16;
    tensor::Tensor b = rnd({cout});
    auto w = must(tensor::Conv1dWeights::prepare(rnd({cout, cin, k}), &b, {1, 0, 1, 1}));
    tensor::Tensor x = rnd({1, cin, t + k - 1});
    out.push_back({"input conv k7 T16", 2.0 * double(cin * cout * k * t),
                   [w, x] { (void)must(tensor::conv1d_elu(x, w)); }, {x}});
  }
  struct Stage {
    size_t width, ratio;
  } stages[] = {{512, 6}, {256, 5}, {128, 4}};
  size_t t = 16;
  for (const auto& s : stages) {
    const size_t cin = s.width, cout = s.width / 2, k = 2 * s.ratio;
    tensor::Tensor bt = rnd({cout});
    auto wt = must(tensor::ConvTranspose1dWeights::prepare(rnd({cin, cout, k}), &bt, {s.ratio, 1}));
    tensor::Tensor x = rnd({1, cin, t});
    auto carry = std::make_shared<tensor::Tensor>(must(tensor::Tensor::zeros({1, cout, k - s.ratio})));
    out.push_back({"convtr " + std::to_string(cin) + "->" + std::to_string(cout) + " s" + std::to_string(s.ratio),
                   2.0 * double(cin * cout * k * t),
                   [wt, x, carry] { (void)must(tensor::conv_transpose1d_stream(x, wt, *carry)); }, {x}});
    t *= s.ratio;
    const size_t dim = cout, hidden = dim / 2;
    tensor::Tensor b1 = rnd({hidden}), b2 = rnd({dim});
    auto w1 = must(tensor::Conv1dWeights::prepare(rnd({hidden, dim, 3}), &b1, {1, 0, 1, 1}));
    auto w2 = must(tensor::Conv1dWeights::prepare(rnd({dim, hidden, 1}), &b2, {1, 0, 1, 1}));
    tensor::Tensor xb = rnd({1, dim, t + 2});
    tensor::Tensor res = rnd({1, dim, t});
    tensor::Tensor ctx = rnd({1, dim, 2});
    out.push_back({"block " + std::to_string(dim) + " T" + std::to_string(t),
                   2.0 * double((hidden * dim * 3 + dim * hidden) * t),
                   [w1, w2, ctx, res] {
                     tensor::Tensor next;
                     (void)must(tensor::conv1d_pair_stream(ctx, res, true, w1, w2, res, true, next));
                   },
                   {ctx, res}});
    if (parts) {
      tensor::Tensor hb = rnd({1, hidden, t});
      out.push_back({"block " + std::to_string(dim) + " k3 only", 2.0 * double(hidden * dim * 3 * t),
                     [w1, xb] { (void)must(tensor::conv1d_elu(xb, w1)); }, {xb}});
      out.push_back({"block " + std::to_string(dim) + " k1 only", 2.0 * double(dim * hidden * t),
                     [w2, hb, res] { (void)must(tensor::conv1d_add(hb, w2, res)); }, {hb, res}});
    }
  }
  {
    const size_t cin = 64, k = 3;
    tensor::Tensor b = rnd({1});
    auto w = must(tensor::Conv1dWeights::prepare(rnd({1, cin, k}), &b, {1, 0, 1, 1}));
    tensor::Tensor ctx = rnd({1, cin, k - 1}), x = rnd({1, cin, t});
    out.push_back({"output conv", 2.0 * double(cin * k * t),
                   [w, ctx, x] {
                     tensor::Tensor next;
                     (void)must(tensor::conv1d_stream(ctx, x, w, false, next));
                   },
                   {ctx, x}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tensor::use_huge_page_heap();  // as the programs that decode do: no fault per fresh output page
  size_t runs = 9;
  bool cold = false, parts = false;
  std::string only;
  std::vector<size_t> threads{1, 2};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cold" || arg == "--parts") {
      (arg == "--cold" ? cold : parts) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: conv_bench [--threads 1,2] [--runs N] [--cold] [--parts] [--only NAME]\n");
      return 2;
    }
    if (arg == "--threads") threads = velmur::bench::split_sizes(argv[++i]);
    else if (arg == "--runs") runs = std::stoul(argv[++i]);
    else if (arg == "--only") only = argv[++i];
    else {
      std::fprintf(stderr, "usage: conv_bench [--threads 1,2] [--runs N] [--cold] [--parts] [--only NAME]\n");
      return 2;
    }
  }
  auto calls = frame_calls(parts);
  std::vector<float> evict(cold ? (size_t{64} << 20) / sizeof(float) : 0, 1.0f);
  volatile float sink = 0.0f;
  // Over the pool, so that its workers are awake when the call starts, as
  // they are between the stages of a frame.
  auto flush = [&] {
    constexpr size_t kChunks = 64;
    const size_t per = evict.size() / kChunks;
    std::vector<float> sums(kChunks, 0.0f);
    tensor::parallel_for(kChunks, [&](size_t c) {
      float s = 0.0f;
      for (size_t i = c * per; i < (c + 1) * per; i += 16) s += evict[i];
      sums[c] = s;
    });
    for (float s : sums) sink = sink + s;
  };
  std::printf("codec frame convolutions, %s; us per call and GFLOP/s, medians of %zu runs\n",
              cold ? "from memory" : "in cache", runs);
  std::printf("%-22s", "call");
  for (size_t t : threads) std::printf("   %zu thr: us  GFLOP/s", t);
  std::printf("\n");
  std::vector<double> total(threads.size(), 0.0);
  for (const auto& c : calls) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    std::printf("%-22s", c.name.c_str());
    for (size_t i = 0; i < threads.size(); ++i) {
      if (!tensor::set_num_threads(threads[i])) return 1;
      const size_t reps = cold ? 20 : 200;
      c.run();
      std::vector<double> t;
      for (size_t r = 0; r < runs; ++r) {
        double sum = 0.0;
        for (size_t k = 0; k < reps; ++k) {
          if (cold) {
            flush();
            for (const auto& in : c.inputs) {
              float s = 0.0f;
              for (size_t e = 0; e < in.elem_count(); e += 16) s += in.data()[e];
              sink = sink + s;
            }
          }
          const auto t0 = Clock::now();
          c.run();
          sum += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        t.push_back(sum / static_cast<double>(reps));
      }
      const double s = velmur::bench::median(t);
      total[i] += s;
      std::printf("   %9.1f %8.1f", s * 1e6, c.flops / s / 1e9);
    }
    std::printf("\n");
  }
  std::printf("%-22s", "all of them");
  for (double t : total) std::printf("   %9.1f %8s", t * 1e6, "");
  std::printf("\n");
  return 0;
}
