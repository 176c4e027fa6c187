// Bandwidth and throughput of the tensor library's f32 kernels, side by side
// with the machine's measured memory bandwidth and OpenBLAS's sgemm.
//
//   tensor_bench            all sections, 1 thread and all threads
//   tensor_bench --quick    smaller repetition budget
//
// Matrix-vector throughput is reported as GB/s of weights read and as a ratio
// to the STREAM-style triad bandwidth; matrix-matrix as GFLOP/s and as a ratio
// to OpenBLAS sgemm on the same operands (C = A Bᵀ, row-major); the codec
// decoder's convolutions at their per-frame sizes as GFLOP/s.
#include <cstdlib>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tensor/conv.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace {

// Total timed seconds each best_seconds call runs for once its three minimum runs are done; main
// lowers it to 0.1 under --quick. The warm-up run is not counted.
double g_budget_s = 0.4;

// Best time of repeated runs within the budget (at least 3 runs).
double best_seconds(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  // Keeps first-touch costs, such as page faults on fresh buffers and cold caches, out of the
  // timed runs.
  f();  // warm up
  double best = 1e30, total = 0;
  int runs = 0;
  // Runs at least three times and until the budget is spent. The 10000-run cap bounds very fast
  // bodies: a 1 µs call would otherwise need 400000 runs to fill 0.4 s. Only the minimum is kept,
  // since noise can only add time.
  while (runs < 3 || total < g_budget_s) {
    const auto t0 = clock::now();
    f();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
    ++runs;
    if (runs > 10000) break;
  }
  return best;
}

void set_threads(size_t n) {
  // Sets our pool and OpenBLAS to the same count, so each comparison uses equal cores.
  if (!tensor::set_num_threads(n)) std::abort();  // benchmark sizes are small
  openblas_set_num_threads(static_cast<int>(n));
}

// STREAM triad a = b + s * c, counted as three float transfers per element. With n = 64 << 20 one
// run moves 3 × 256 MiB ≈ 805 MB; a best time of 40 ms gives about 20 GB/s.
double triad_gbs(size_t n) {
  // All three vectors are value-initialised, which also touches every page before timing.
  std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
  const float s = 3.0f;
  const double t = best_seconds([&] {
    tensor::parallel_for_range(n, 1 << 18, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
    });
  });
  return 3.0 * static_cast<double>(n) * sizeof(float) / t / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) g_budget_s = 0.1;
  const size_t all = tensor::num_threads();
  // One column group per entry in every table; bw is indexed the same way, so each ratio uses the
  // triad measured at the same thread count.
  const std::vector<size_t> thread_counts = all > 1 ? std::vector<size_t>{1, all} : std::vector<size_t>{1};
  std::printf("kernels: %s; threads: 1 and %zu\n\n", std::string(tensor::detail::kernels().name).c_str(), all);

  // ---- memory bandwidth
  std::vector<double> bw(thread_counts.size());
  std::printf("STREAM triad (3 x 256 MiB arrays)\n");
  for (size_t i = 0; i < thread_counts.size(); ++i) {
    set_threads(thread_counts[i]);
    // 64 << 20 floats is 256 MiB per array, far larger than caches, so this measures main memory.
    bw[i] = triad_gbs(size_t{64} << 20);
    std::printf("  %2zu threads: %7.1f GB/s\n", thread_counts[i], bw[i]);
  }
  std::printf("read-only bandwidth (lane-order sum over 256 MiB), for reference\n");
  {
    auto big = tensor::test::random(tensor::Shape{size_t{64} << 20}, 9);
    for (size_t threads : thread_counts) {
      set_threads(threads);
      const size_t n = big.elem_count(), chunk = size_t{1} << 20;
      // One partial sum per chunk of 1 << 20 floats, ceil(n / chunk) of them, so the sums are kept
      // rather than discarded. The last chunk takes min(chunk, n - c * chunk) elements; here n is
      // an exact multiple, giving 64 full chunks.
      std::vector<float> part((n + chunk - 1) / chunk);
      const double t = best_seconds([&] {
        tensor::parallel_for(part.size(), [&](size_t c) {
          part[c] = tensor::detail::kernels().sum(big.data() + c * chunk, std::min(chunk, n - c * chunk));
        });
      });
      // Only bytes read are counted: n floats of 4 bytes.
      std::printf("  %2zu threads: %7.1f GB/s\n", threads, static_cast<double>(n) * 4 / t / 1e9);
    }
  }

  // ---- matrix-vector
  std::printf("\nf32 matrix-vector y = W x (W rows x cols), GB/s of W read, ratio to triad\n");
  std::printf("  %-12s", "W");
  for (size_t t : thread_counts) std::printf("   %2zu thr GB/s  ratio", t);
  std::printf("\n");
  // Bandwidth counts only W; x is one row of cols floats and adds little. The 8192 × 8192 case is
  // 256 MiB, beyond any cache, while the smaller ones (4 or 16 MiB) may be served partly from
  // cache and can exceed a ratio of 1.
  const std::pair<size_t, size_t> mv_sizes[] = {{1024, 1024}, {1024, 4096}, {4096, 1024}, {8192, 8192}};
  for (auto [rows, cols] : mv_sizes) {
    auto w = tensor::test::random(tensor::Shape{rows, cols}, 1);
    auto x = tensor::test::random(tensor::Shape{1, cols}, 2);
    std::printf("  %5zux%-6zu", rows, cols);
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      set_threads(thread_counts[i]);
      // x is (1, cols) and w is (rows, cols), so this is y = x Wᵀ; the result is discarded.
      const double t = best_seconds([&] { (void)tensor::linear(x, w); });
      const double gbs = static_cast<double>(rows * cols * sizeof(float)) / t / 1e9;
      std::printf("   %12.1f  %5.2f", gbs, gbs / bw[i]);
    }
    std::printf("\n");
  }

  // ---- matrix-matrix
  std::printf("\nf32 matrix-matrix C (M x N) = A (M x K) Bᵀ, N = K = 1024; GFLOP/s: ours, OpenBLAS sgemm with its\n"
              "own threads, sgemm single-threaded on column blocks over our pool; ratio = ours / best sgemm\n");
  std::printf("  %-5s", "M");
  for (size_t t : thread_counts) std::printf("   %2zu thr: ours  sgemm  s/pool ratio", t);
  std::printf("\n");
  const size_t n = 1024, k = 1024;
  // B is stored as (N, K) row-major, which is the layout the CblasTrans calls below expect with
  // ldb = K.
  auto b = tensor::test::random(tensor::Shape{n, k}, 3);
  const size_t ms[] = {16, 32, 64, 128, 256};
  // Our pool and OpenBLAS's threads both spin after work: measure each side in
  // its own phase, with a pause between, so neither steals the other's cores.
  std::vector<std::vector<double>> ours(std::size(ms), std::vector<double>(thread_counts.size()));
  // Result tables with the same dimensions as ours.
  auto blas = ours, blas_pool = ours;
  // side 0 times ours, side 1 OpenBLAS with its own threads, side 2 single-threaded sgemm per
  // column block on our pool. Side 2 calls openblas_set_num_threads(1) after set_threads; it comes
  // last, and set_threads restores the OpenBLAS count for every side 0 and 1 measurement.
  for (int side = 0; side < 3; ++side) {
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      set_threads(thread_counts[i]);
      // Gives threads still spinning from the previous phase time to go idle.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (size_t mi = 0; mi < std::size(ms); ++mi) {
        const size_t m = ms[mi];
        auto a = tensor::test::random(tensor::Shape{m, k}, 4);
        std::vector<float> c(m * n);
        // Two FLOPs per multiply-add. For m = 16: 2 × 16 × 1024 × 1024 ≈ 33.6 MFLOP; at 1 ms that
        // is 33.6 GFLOP/s.
        const double flops = 2.0 * static_cast<double>(m * n * k);
        if (side == 0) {
          ours[mi][i] = flops / best_seconds([&] { (void)tensor::linear(a, b); }) / 1e9;
        } else if (side == 2) {
          // OpenBLAS single-threaded, column blocks spread over our pool.
          openblas_set_num_threads(1);
          // 32 blocks of nb = 32 columns; n = 1024 divides evenly, so no remainder block. Block j
          // reads rows j*nb.. of B, which are columns of C, and writes C columns j*nb.. with ldc =
          // n.
          const size_t blocks = 32, nb = n / blocks;
          blas_pool[mi][i] = flops /
                             best_seconds([&] {
                               tensor::parallel_for(blocks, [&](size_t j) {
                                 cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                                             static_cast<int>(nb), static_cast<int>(k), 1.0f, a.data(),
                                             static_cast<int>(k), b.data() + j * nb * k, static_cast<int>(k), 0.0f,
                                             c.data() + j * nb, static_cast<int>(n));
                               });
                             }) /
                             1e9;
        } else {
          blas[mi][i] = flops /
                        best_seconds([&] {
                          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                                      static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), b.data(),
                                      static_cast<int>(k), 0.0f, c.data(), static_cast<int>(n));
                        }) /
                        1e9;
        }
      }
    }
  }
  for (size_t mi = 0; mi < std::size(ms); ++mi) {
    std::printf("  %-5zu", ms[mi]);
    for (size_t i = 0; i < thread_counts.size(); ++i)
      std::printf("   %10.1f %6.1f %7.1f %5.2f", ours[mi][i], blas[mi][i], blas_pool[mi][i],
                  ours[mi][i] / std::max(blas[mi][i], blas_pool[mi][i]));
    std::printf("\n");
  }
  // Later sections do not call OpenBLAS; this leaves it single-threaded.
  openblas_set_num_threads(1);

  // ---- convolutions
  std::printf("\nconvolutions of one codec-decoder frame (batch 1), prepared weights; microseconds per call and\n"
              "GFLOP/s, to set against the matrix-matrix rates above\n");
  {
    // t_in is the input length already padded by k - 1, so padding passed to prepare is 0. For
    // example k7 with t_in 22 gives (22 - 7) / 1 + 1 = 16 outputs, the T16 of its name. The
    // upsample row has groups = cin, one channel per group.
    struct Conv {
      const char* name;
      size_t cin, cout, k, t_in, stride, groups;
      bool transposed;
    } convs[] = {
        {"upsample  512 k32 s16 x1", 512, 512, 32, 1, 16, 512, true},
        {"conv1d  512->512 k7 T16", 512, 512, 7, 22, 1, 1, false},
        {"convtr  512->256 k12 s6", 512, 256, 12, 16, 6, 1, true},
        {"conv1d  256->128 k3 T96", 256, 128, 3, 98, 1, 1, false},
        {"conv1d  128->256 k1 T96", 128, 256, 1, 96, 1, 1, false},
        {"convtr  256->128 k10 s5", 256, 128, 10, 96, 5, 1, true},
        {"conv1d  128->64 k3 T480", 128, 64, 3, 482, 1, 1, false},
        {"conv1d  64->128 k1 T480", 64, 128, 1, 480, 1, 1, false},
        {"convtr  128->64 k8 s4", 128, 64, 8, 480, 4, 1, true},
        {"conv1d  64->32 k3 T1920", 64, 32, 3, 1922, 1, 1, false},
        {"conv1d  32->64 k1 T1920", 32, 64, 1, 1920, 1, 1, false},
        {"conv1d  64->1 k3 T1920", 64, 1, 3, 1922, 1, 1, false},
    };
    std::printf("  %-26s", "");
    for (size_t t : thread_counts) std::printf("   %2zu thr: us  GFLOP/s", t);
    std::printf("\n");
    std::vector<double> total(thread_counts.size(), 0.0);
    for (const auto& c : convs) {
      const auto x = tensor::test::random(tensor::Shape{1, c.cin, c.t_in}, 11);
      const auto bias = tensor::test::random(tensor::Shape{c.cout}, 13);
      std::function<void()> run;
      double flops = 0;
      if (c.transposed) {
        // Transposed weights are (cin, cout / groups, k); the upsample row gives (512, 1, 32).
        const auto w = tensor::test::random(tensor::Shape{c.cin, c.cout / c.groups, c.k}, 12);
        auto prepared = tensor::ConvTranspose1dWeights::prepare(w, &bias, {c.stride, c.groups}).value();
        // Captured by value: prepared and w go out of scope at the end of this block, while run is
        // called after it.
        run = [x, prepared] { (void)tensor::conv_transpose1d(x, prepared); };
        // Each input sample scatters k taps to every output channel of its group. Upsample: 2 ×
        // 512 × 512 / 512 × 32 × 1 = 32768 FLOP.
        flops = 2.0 * static_cast<double>(c.cin * c.cout / c.groups * c.k * c.t_in);
      } else {
        const auto w = tensor::test::random(tensor::Shape{c.cout, c.cin / c.groups, c.k}, 12);
        auto prepared = tensor::Conv1dWeights::prepare(w, &bias, {c.stride, 0, 1, c.groups}).value();
        run = [x, prepared] { (void)tensor::conv1d(x, prepared); };
        // Output length (t_in - k) / stride + 1. For 256->128 k3: (98 - 3) + 1 = 96 outputs.
        flops = 2.0 * static_cast<double>(c.cin / c.groups * c.cout * c.k * ((c.t_in - c.k) / c.stride + 1));
      }
      std::printf("  %-26s", c.name);
      for (size_t i = 0; i < thread_counts.size(); ++i) {
        set_threads(thread_counts[i]);
        const double t = best_seconds(run);
        // Sum of per-convolution best times: the convolution cost of one frame at this thread
        // count.
        total[i] += t;
        std::printf("   %11.1f %8.1f", t * 1e6, flops / t / 1e9);
      }
      std::printf("\n");
    }
    std::printf("  %-26s", "all of them");
    // Only the time is summed; the GFLOP/s column is left blank.
    for (double t : total) std::printf("   %11.1f %8s", t * 1e6, "");
    std::printf("\n");
  }

  // ---- attention step
  std::printf("\nfused single-query attention, 16 heads x 64, microseconds per call\n");
  for (size_t len : {64, 256, 1024}) {
    auto q = tensor::test::random(tensor::Shape{1, 1, 16, 64}, 5);
    auto kv = tensor::test::random(tensor::Shape{1, 2048, 16, 64}, 6);
    // The first len positions of a 2048-position buffer: a strided view, as a partly filled cache
    // would be. The same tensor serves as keys and values.
    auto keys = kv.narrow(1, 0, len).value();
    std::printf("  L=%-5zu", len);
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      set_threads(thread_counts[i]);
      const double t = best_seconds([&] { (void)tensor::attention_single_query(q, keys, keys, 0.125f); });
      std::printf("   %2zu thr: %8.1f", thread_counts[i], t * 1e6);
    }
    std::printf("\n");
  }
  {
    // A backbone step's attention: 6 layers' key and value caches of 512
    // positions, 300 of them filled, read in turn as a step reads them (15 MB).
    std::vector<std::pair<tensor::Tensor, tensor::Tensor>> caches;
    // Distinct seeds per layer and for keys and values. Size read: 6 layers × 2 × 300 × 16 × 64 ×
    // 4 bytes ≈ 14.7 MB.
    for (uint64_t layer = 0; layer < 6; ++layer) {
      auto keys = tensor::test::random(tensor::Shape{1, 512, 16, 64}, 10 + 2 * layer);
      auto values = tensor::test::random(tensor::Shape{1, 512, 16, 64}, 11 + 2 * layer);
      caches.emplace_back(keys.narrow(1, 0, 300).value(), values.narrow(1, 0, 300).value());
    }
    auto q = tensor::test::random(tensor::Shape{1, 1, 16, 64}, 5);
    std::printf("  6 x L=300 (15 MB)");
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      set_threads(thread_counts[i]);
      const double t = best_seconds([&] {
        for (const auto& [keys, values] : caches) (void)tensor::attention_single_query(q, keys, values, 0.125f);
      });
      std::printf("   %2zu thr: %8.1f", thread_counts[i], t * 1e6);
    }
    std::printf("\n");
  }
  // Leaves the pool at the full thread count.
  set_threads(all);
  return 0;
}
