// The blocked products' driver (detail/gemm_blocked.hpp).
#include "tensor/detail/gemm_blocked.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/detail/kernel_choice.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor::detail {
namespace {

// Terms per k-block: a panel of 6 weight rows is 24 KiB (half the
// first-level cache), and a block of 64 activation rows 256 KiB, which stays
// in the second-level cache while every panel of a task passes over it. The
// backbone's products of 1024 terms then run in one block (a prompt: about
// 10% faster than blocks of 512).
constexpr size_t kBlockTerms = 1024;
constexpr size_t kBlockRows = 64;
// Weight rows per task: 8 panels. The partial sums of a task's block (64 x 48
// outputs of 16 lanes, 192 KiB) wait in the second-level cache too.
constexpr size_t kTaskCols = 8 * kBlockedCols;
// Below this many rows the plain kernel does as well: a panel would be
// copied for too few tiles (weights of 4096 x 1024 streamed from memory, two
// threads: 4 rows 0.93x, 6 rows 1.4x, 8 rows 1.1x, 12 rows 1.2x).
constexpr size_t kBlockedRowsMin = 6;

// Per-thread scratch, kept between calls: the panel and the partial sums.
struct Scratch {
  std::vector<float> buffer;
  float* panel = nullptr;
  float* part = nullptr;
};

Scratch& scratch() {
  constexpr size_t panel_floats = kBlockTerms * kBlockedCols;
  constexpr size_t part_floats = kBlockRows * kTaskCols * 16;
  static thread_local Scratch s;
  if (s.buffer.empty()) {
    s.buffer.resize(panel_floats + part_floats + 16);
    // 64-byte aligned for the kernels' aligned loads and stores.
    const auto addr = reinterpret_cast<std::uintptr_t>(s.buffer.data());
    s.panel = s.buffer.data() + ((64 - addr % 64) % 64) / sizeof(float);
    s.part = s.panel + panel_floats;
  }
  return s;
}

void run_task(const BlockedKernels& kernels, const GemmOperands& p, size_t m, size_t j0, size_t nn, size_t k) {
  Scratch& s = scratch();
  const size_t q_total = (k + 15) / 16;
  for (size_t i0 = 0; i0 < m; i0 += kBlockRows) {
    const size_t mm = std::min(kBlockRows, m - i0);
    for (size_t p0 = 0; p0 < k; p0 += kBlockTerms) {
      const size_t q_len = std::min(kBlockTerms / 16, q_total - p0 / 16);
      const bool first = p0 == 0, last = p0 + kBlockTerms >= k;
      for (size_t jr = 0; jr < nn; jr += kBlockedCols) {
        const size_t nr = std::min(kBlockedCols, nn - jr);
        kernels.pack(p.b + (j0 + jr) * p.ldb, p.ldb, nr, p0, q_len, k, s.panel);
        float* part = s.part + jr / kBlockedCols * kBlockRows * kBlockedCols * 16;
        for (size_t ir = 0; ir < mm; ir += kBlockedRowsMax) {
          const size_t mr = std::min(kBlockedRowsMax, mm - ir);
          const size_t i = i0 + ir;
          kernels.tile(p.a + i * p.lda, p.lda, mr, p0, q_len, k, s.panel, part + ir * kBlockedCols * 16, first,
                       last, p.c + i * p.ldc + j0 + jr, p.ldc, nr);
        }
      }
    }
  }
}

}  // namespace

const BlockedKernels* blocked_kernels() noexcept {
  static const BlockedKernels* const chosen = [] {
    return cpu_runs_avx512() ? &kBlockedKernelsAvx512 : nullptr;
  }();
  return chosen;
}

void gemm_nt_blocked_with(const BlockedKernels& kernels, std::span<const GemmOperands> products, size_t m, size_t n,
                          size_t k) {
  if (products.empty() || m == 0 || n == 0 || k == 0) return;
  const size_t col_tasks = (n + kTaskCols - 1) / kTaskCols;
  const size_t total = products.size() * col_tasks;
  // Each output is computed whole by one task: the split is scheduling only.
  parallel_for(total, [&](size_t t) {
    const size_t j0 = t % col_tasks * kTaskCols;
    run_task(kernels, products[t / col_tasks], m, j0, std::min(kTaskCols, n - j0), k);
  });
}

bool gemm_nt_blocked(std::span<const GemmOperands> products, size_t m, size_t n, size_t k) {
  const BlockedKernels* kernels = blocked_kernels();
  // Tiny products (the plain driver runs them on the calling thread alone)
  // gain nothing from the copies.
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) *
                       static_cast<double>(products.size());
  if (kernels == nullptr || m < kBlockedRowsMin || k == 0 || flops < 2e5) return false;
  gemm_nt_blocked_with(*kernels, products, m, n, k);
  return true;
}

}  // namespace tensor::detail
