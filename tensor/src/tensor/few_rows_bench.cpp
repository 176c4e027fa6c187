// few_rows_bench: f32 products of a few rows (a codec frame's 16 positions)
// against weights packed for them, at the codec transformer's shapes, with the
// weights in cache (one matrix, used again and again) and streamed (copies
// totalling 256 MB, used in turn), through linear (rows in and out, the
// transposes included) and through the one-tap convolution alone (columns in
// and out). Per shape and thread count: microseconds per call and GFLOP/s,
// medians of the runs.
//
//   few_rows_bench [--rows N] [--threads 1,2] [--runs N]
//
// Pin the process with taskset.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/conv.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

int main(int argc, char** argv) {
  size_t rows = 16, runs = 7;
  std::vector<size_t> threads{1, 2};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--rows") rows = std::stoul(argv[i + 1]);
    else if (arg == "--threads") threads = velmur::bench::split_sizes(argv[i + 1]);
    else if (arg == "--runs") runs = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: few_rows_bench [--rows N] [--threads 1,2] [--runs N]\n");
      return 2;
    }
  }
  struct Shape2 {
    const char* name;
    size_t out, in;
  } shapes[] = {{"in_proj", 1536, 512}, {"out_proj", 512, 512}, {"linear1", 2048, 512}, {"linear2", 512, 2048}};
  std::printf("%zu rows; us per call and GFLOP/s, medians of %zu runs\n", rows, runs);
  std::printf("%-9s %-7s %-7s", "product", "weights", "form");
  for (size_t t : threads) std::printf("  %zu thr: us  GFLOP/s", t);
  std::printf("\n");
  for (const auto& s : shapes) {
    const tensor::Tensor w = tensor::test::random(tensor::Shape{s.out, s.in}, 1);
    const tensor::Tensor x = tensor::test::random(tensor::Shape{1, rows, s.in}, 2);
    const size_t copies = std::max<size_t>(2, (size_t{256} << 20) / (s.out * s.in * sizeof(float)));
    std::vector<tensor::LinearWeights> packed;
    for (size_t c = 0; c < copies; ++c) packed.push_back(tensor::LinearWeights::prepare(w).value());
    const tensor::Tensor cols = tensor::to_columns(x).value();
    const double flops = 2.0 * static_cast<double>(rows * s.out * s.in);
    for (int streamed = 0; streamed < 2; ++streamed) {
      // The two forms alternate, so that both see the same machine.
      for (int form = 0; form < 2; ++form) {
        std::printf("%-9s %-7s %-7s", s.name, streamed ? "memory" : "cache", form ? "columns" : "linear");
        for (size_t t : threads) {
          if (!tensor::set_num_threads(t)) return 1;
          const size_t calls = streamed ? copies : 64;
          const double sec = velmur::bench::median_seconds_per_call(runs, calls, [&](size_t i) {
            const tensor::LinearWeights& w_i = packed[streamed ? i : 0];
            if (form) (void)tensor::linear_columns(cols, w_i).value();
            else (void)tensor::linear(x, w_i).value();
          });
          std::printf("  %10.1f %8.1f", sec * 1e6, flops / sec / 1e9);
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}
