#pragma once
// Kernels of the windowed attention: a query's scores against its window of
// keys and the probability-weighted sum of the window's values, each with the
// lane order of detail/kernels.hpp (term l of a sum goes to lane l mod 16,
// the lanes meet in reduce_lanes's tree), so every variant gives the bits of
// the scalar reference, and those of gemm_nt and of the matmul form.
#include <cstddef>
#include <span>
#include <string_view>

namespace tensor::detail {

// out[j] = dot_ref(q, k + j * ldk, dims) for j < n.
using AttnScoresFn = void (*)(const float* q, const float* k, size_t ldk, size_t dims, size_t n, float* out);
// out[r * ldo + j] = dot_ref(q + r * ldq, k + j * ldk, dims) for r < nq, j < n:
// a block of queries' scores against the same keys. ahead: null, or n rows
// of dims (row j at ahead + j * ldk) that the caller reads next, which a
// variant may fetch into the cache meanwhile.
using AttnScoresBlockFn = void (*)(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t dims,
                                   size_t n, float* out, size_t ldo, const float* ahead);
// out[d] = lane-order sum over l < n of p[l] * v[l * ldv + d], for d < dims.
using AttnWeightedSumFn = void (*)(const float* p, size_t n, const float* v, size_t ldv, size_t dims, float* out);

// The weighted sums of a block of nq queries over one head's values: query r
// reads keys [lo[r], hi[r]) with probabilities p[r * ldp + l] (l the key's
// index), and out[r * ldo + d] = the lane-order sum over its keys (term
// l - lo[r] to lane (l - lo[r]) mod 16) of p * v[l * ldv + d], for d < dims:
// attn_weighted_sum's bits for each query, +0 for one without keys.
using AttnWeightedBlockFn = void (*)(const float* p, size_t ldp, const size_t* lo, const size_t* hi, size_t nq,
                                     const float* v, size_t ldv, size_t dims, float* out, size_t ldo);

// A query's scores in place: row[l] = row[l] * scale, then + mask[l] when a
// mask is given (each step rounded), then softmax_row (NaN anywhere, or every
// entry -inf, makes the row NaN).
using AttnSoftmaxFn = void (*)(float* row, const float* mask, size_t n, float scale);
// A block of nq queries' scores in place, each as AttnSoftmaxFn does its
// row: query r's keys [lo[r], hi[r]) of the row p + r * ldp, with the mask
// row mask + r * ldm when a mask is given; the rest of each row is left
// alone.
using AttnSoftmaxBlockFn = void (*)(float* p, size_t ldp, const float* mask, size_t ldm, const size_t* lo,
                                    const size_t* hi, size_t nq, float scale);

struct AttentionKernels {
  std::string_view name;
  AttnScoresFn scores;
  AttnScoresBlockFn scores_block;
  AttnWeightedSumFn weighted_sum;
  AttnWeightedBlockFn weighted_block;
  AttnSoftmaxFn softmax;
  AttnSoftmaxBlockFn softmax_block;
};

// The variant chosen for this machine (AVX-512 when present, else the
// reference), fixed at first use; every variant it can run, reference first.
const AttentionKernels& attention_kernels() noexcept;
std::span<const AttentionKernels* const> attention_kernel_variants() noexcept;

void attn_scores_ref(const float* q, const float* k, size_t ldk, size_t dims, size_t n, float* out) noexcept;
void attn_scores_block_ref(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t dims, size_t n,
                           float* out, size_t ldo, const float* ahead) noexcept;
void attn_scores_block_avx512(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t dims,
                              size_t n, float* out, size_t ldo, const float* ahead) noexcept;
void attn_weighted_sum_ref(const float* p, size_t n, const float* v, size_t ldv, size_t dims, float* out) noexcept;
void attn_weighted_block_ref(const float* p, size_t ldp, const size_t* lo, const size_t* hi, size_t nq,
                             const float* v, size_t ldv, size_t dims, float* out, size_t ldo) noexcept;
void attn_weighted_block_avx512(const float* p, size_t ldp, const size_t* lo, const size_t* hi, size_t nq,
                                const float* v, size_t ldv, size_t dims, float* out, size_t ldo) noexcept;
void attn_softmax_ref(float* row, const float* mask, size_t n, float scale) noexcept;
void attn_softmax_avx512(float* row, const float* mask, size_t n, float scale) noexcept;
void attn_softmax_block_ref(float* p, size_t ldp, const float* mask, size_t ldm, const size_t* lo, const size_t* hi,
                            size_t nq, float scale) noexcept;
void attn_softmax_block_avx512(float* p, size_t ldp, const float* mask, size_t ldm, const size_t* lo,
                               const size_t* hi, size_t nq, float scale) noexcept;
void attn_scores_avx512(const float* q, const float* k, size_t ldk, size_t dims, size_t n, float* out) noexcept;
void attn_weighted_sum_avx512(const float* p, size_t n, const float* v, size_t ldv, size_t dims,
                              float* out) noexcept;

}  // namespace tensor::detail
