// elu_kernels_bench: the ELU kernel against its scalar reference, in ns per
// element, over rows of the lengths a codec frame's residual blocks pass it
// (a column block's 48, 120 or 240 samples, two more where the input is
// staged with its context) and one long row. Rows of 64 channels in turn, so
// the data stays in the first-level cache as it does there.
//
//   elu_kernels_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tensor/detail/elu_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median of `runs` timings of `reps` passes over the rows, in ns per element.
double ns_per_element(tensor::detail::EluFn f, const std::vector<float>& x, std::vector<float>& y, size_t rows,
                      size_t stride, size_t n, int runs) {
  const int reps = static_cast<int>(std::max<size_t>(1, 400000 / (rows * n)));
  std::vector<double> ts;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    for (int rep = 0; rep < reps; ++rep)
      for (size_t row = 0; row < rows; ++row) f(x.data() + row * stride, y.data() + row * stride, n, 1.0f);
    ts.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                 (static_cast<double>(reps) * static_cast<double>(rows * n)));
  }
  return velmur::bench::median(std::move(ts));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: elu_kernels_bench [--runs N]\n");
      return 2;
    }
  }
  constexpr size_t kRows = 64, kStride = 2048;
  // Activations of both signs around zero, as a convolution's outputs are.
  std::vector<float> x(kRows * kStride), y(x.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.37f * static_cast<float>(i) + 0.11f * static_cast<float>(i % 7));
  const tensor::detail::EluFn fast = tensor::detail::kernels().elu;
  std::printf("ELU, ns per element (medians of %d runs); rows of 64 channels\n", runs);
  std::printf("  length    kernel  reference\n");
  for (size_t n : {48, 50, 120, 122, 240, 242, 1920}) {
    const double t_fast = ns_per_element(fast, x, y, kRows, kStride, n, runs);
    const double t_ref = ns_per_element(tensor::detail::elu_ref, x, y, kRows, kStride, n, runs);
    std::printf("  %6zu  %8.3f  %9.3f\n", n, t_fast, t_ref);
  }
  return 0;
}
