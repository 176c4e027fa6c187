// Scalar references of the convolution kernels (see detail/conv_kernels.hpp).
#include "tensor/detail/conv_kernels.hpp"

#include <cmath>

#include "tensor/detail/kernels.hpp"

namespace tensor::detail {

// Each output c[i][j] sums row terms, weight times x[off[q] + j], plus bias[i] when bias is
// non-null; term p goes to accumulator p % kLanes in increasing p and the lanes meet in
// reduce_lanes, so that order fixes the rounding of the result.
void conv_lanes_ref(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                    size_t ldc, size_t m, size_t n) noexcept {
  const size_t block = kConvRowBlock * 16 * conv_lane_len(row);
  for (size_t i = 0; i < m; ++i) {
    // Rows are packed in blocks of kConvRowBlock, interleaved: row i starts in block i /
    // kConvRowBlock at position i % kConvRowBlock, and its slot q lies kConvRowBlock floats per
    // slot further on.
    const float* ai = a + i / kConvRowBlock * block + i % kConvRowBlock;
    for (size_t j = 0; j < n; ++j) {
      float s[kLanes] = {};
      for (size_t p = 0; p < row; ++p) {
        // The weights and the offsets are both indexed by the packed slot of term p, not by p.
        const size_t q = conv_slot(p, row);
        s[p % kLanes] = std::fma(ai[q * kConvRowBlock], x[off[q] + j], s[p % kLanes]);
      }
      const float r = reduce_lanes(s);
      c[i * ldc + j] = bias ? r + bias[i] : r;
    }
  }
}

// Sums in increasing p: a is read transposed (column i of a k-row matrix of stride lda), and b is
// packed in panels of kSeqPanel columns, each panel k rows deep.
void gemm_tn_seq_ref(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                     size_t k) noexcept {
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      const float* bj = b + j / kSeqPanel * kSeqPanel * k + j % kSeqPanel;
      float s = 0.0f;
      for (size_t p = 0; p < k; ++p) s = std::fma(a[p * lda + i], bj[p * kSeqPanel], s);
      c[i * ldc + j] = s;
    }
}

void overlap_add_ref(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, const float* head,
                     size_t ldh, const float* bias, float* out, size_t ldo, float* tail, size_t ldt,
                     size_t channels) noexcept {
  // With k = 12, stride 6 and 16 frames: open is 6 and done is 96, so t runs over 0..101, samples
  // 0..95 go to out and samples 96..101 go to tail.
  const size_t open = k > stride ? k - stride : 0, done = frames * stride;
  for (size_t q = 0; q < channels; ++q)
    for (size_t t = 0; t < done + open; ++t) {
      float v = t < open ? head[q * ldh + t] : 0.0f;
      // Frames f with f * stride <= t < f * stride + k, in increasing order.
      for (size_t f = t >= k ? (t - k) / stride + 1 : 0; f < frames && f * stride <= t; ++f)
        v += c[f * ldc + q * k + t - f * stride];
      // The bias goes only on finished samples; tail samples still get terms from later frames.
      if (t < done) out[q * ldo + t] = bias ? v + bias[q] : v;
      else tail[q * ldt + t - done] = v;
    }
}

}  // namespace tensor::detail
