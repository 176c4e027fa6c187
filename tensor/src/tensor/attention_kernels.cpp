// Scalar references of the windowed attention's kernels and the choice of
// variant (see detail/attention_kernels.hpp).
#include "tensor/detail/attention_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "tensor/detail/kernel_choice.hpp"
#include "tensor/detail/kernels.hpp"

namespace tensor::detail {

// Each score is dot_ref of the query with key row j; key rows are ldk floats apart, so n keys give
// n scores.
void attn_scores_ref(const float* q, const float* k, size_t ldk, size_t dims, size_t n, float* out) noexcept {
  for (size_t j = 0; j < n; ++j) out[j] = dot_ref(q, k + j * ldk, dims);
}

// Query r reads q + r * ldq and writes its n scores to out + r * ldo, one attn_scores_ref call per
// query.
void attn_scores_block_ref(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t dims, size_t n,
                           float* out, size_t ldo, const float*) noexcept {
  for (size_t r = 0; r < nq; ++r) attn_scores_ref(q + r * ldq, k, ldk, dims, n, out + r * ldo);
}

// Each output value d splits the sum over l into kLanes partial sums, one per l mod kLanes, each
// built with fma in increasing l. reduce_lanes then joins them, so the bits follow this lane
// order.
void attn_weighted_sum_ref(const float* p, size_t n, const float* v, size_t ldv, size_t dims, float* out) noexcept {
  for (size_t d = 0; d < dims; ++d) {
    float s[kLanes] = {};
    for (size_t l = 0; l < n; ++l) s[l % kLanes] = std::fma(p[l], v[l * ldv + d], s[l % kLanes]);
    out[d] = reduce_lanes(s);
  }
}

// Query r weighs only keys lo[r] to hi[r]; its weights start at column lo[r] of its row. A query
// with no keys (lo >= hi) gets a row of zeros.
void attn_weighted_block_ref(const float* p, size_t ldp, const size_t* lo, const size_t* hi, size_t nq,
                             const float* v, size_t ldv, size_t dims, float* out, size_t ldo) noexcept {
  for (size_t r = 0; r < nq; ++r) {
    if (lo[r] < hi[r])
      attn_weighted_sum_ref(p + r * ldp + lo[r], hi[r] - lo[r], v + lo[r] * ldv, ldv, dims, out + r * ldo);
    else
      std::fill_n(out + r * ldo, dims, 0.0f);
  }
}

// The scores are scaled first, then the mask is added entry by entry, and softmax_row normalizes
// the row in place.
void attn_softmax_ref(float* row, const float* mask, size_t n, float scale) noexcept {
  for (size_t l = 0; l < n; ++l) row[l] = row[l] * scale;
  if (mask)
    for (size_t l = 0; l < n; ++l) row[l] = row[l] + mask[l];
  softmax_row(row, n);
}

// Rows with an empty key range are left untouched here. The mask row is shifted by lo[r], the same
// as the score row.
void attn_softmax_block_ref(float* p, size_t ldp, const float* mask, size_t ldm, const size_t* lo, const size_t* hi,
                            size_t nq, float scale) noexcept {
  for (size_t r = 0; r < nq; ++r)
    if (lo[r] < hi[r])
      attn_softmax_ref(p + r * ldp + lo[r], mask ? mask + r * ldm + lo[r] : nullptr, hi[r] - lo[r], scale);
}

namespace {

// Both tables give the functions in the same field order of AttentionKernels.
const AttentionKernels kRef{"scalar", attn_scores_ref, attn_scores_block_ref, attn_weighted_sum_ref,
                            attn_weighted_block_ref, attn_softmax_ref, attn_softmax_block_ref};
const AttentionKernels kAvx512{"avx512", attn_scores_avx512, attn_scores_block_avx512, attn_weighted_sum_avx512,
                              attn_weighted_block_avx512, attn_softmax_avx512,
                              attn_softmax_block_avx512};

const KernelChoice<AttentionKernels>& choice() {
  // Built once, on the first call, from the scalar table, a null middle entry and the AVX-512
  // table.
  static const KernelChoice<AttentionKernels> c(kRef, nullptr, &kAvx512);
  return c;
}

}  // namespace

// Callers get the variant KernelChoice marked best; attention_kernel_variants exposes every
// variant it holds.
const AttentionKernels& attention_kernels() noexcept { return *choice().best; }
std::span<const AttentionKernels* const> attention_kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
