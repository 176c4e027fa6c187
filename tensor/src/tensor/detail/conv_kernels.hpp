#pragma once
// Kernels of the convolutions, vectorised along the output's contiguous axis
// (time for conv1d, (channel, tap) columns for conv_transpose1d) so that a few
// output channels or frames share every load, with no horizontal reduction.
//
// conv_lanes keeps the lane order of detail/kernels.hpp: the sum over p goes to
// lane p mod 16 and the lanes meet in the fixed tree. It runs the lanes one
// after another (each lane's terms in increasing p) and combines them in the
// tree vector by vector, so its bits equal dot_ref over the same terms.
//
// gemm_tn_seq sums its terms sequentially (p = 0, 1, ... with fused
// multiply-add from +0): the order conv_transpose1d documents.
#include <cstddef>
#include <cstdint>

namespace tensor::detail {

// conv_lanes reads its weights in blocks of this many rows, and within a block
// lane by lane: with Q = ceil(row / 16) and slot(p) = (p % 16) Q + p / 16, row i
// and term p are at a[(i / kConvRowBlock) * kConvRowBlock * 16 Q +
// slot(p) * kConvRowBlock + i % kConvRowBlock], so each lane's terms are one
// sequential stream. Every tile height the kernels use divides the block, so a
// tile never straddles blocks.
inline constexpr size_t kConvRowBlock = 24;

// Terms per lane, and the slot of term p, in the layout above.
constexpr size_t conv_lane_len(size_t row) noexcept { return (row + 15) / 16; }
constexpr size_t conv_slot(size_t p, size_t row) noexcept { return (p % 16) * conv_lane_len(row) + p / 16; }

// c[i * ldc + j] = lane-order sum over p < row of a(i, p) * x[off[slot(p)] + j],
// then + bias[i] when bias is given (rounded separately), for i < m, j < n.
// a is packed as above with its row count rounded up to kConvRowBlock (rows past
// m are read, never stored); off has 16 Q entries (those of no term unused);
// x[off[slot(p)] + j] is readable for every p < row, j < n.
using ConvLanesFn = void (*)(const float* a, size_t row, const float* x, const int64_t* off, const float* bias,
                             float* c, size_t ldc, size_t m, size_t n);

// gemm_tn_seq reads B (k x n) in panels of this many columns, each panel's
// rows one after another: B(p, j) at b[(j / 16) * 16 k + p * 16 + j % 16], so
// a tile streams its panels in order whatever n is. The last panel is padded
// (readable; its values never reach a stored result).
inline constexpr size_t kSeqPanel = 16;

// c[i * ldc + j] = fma(A(k-1, i), B(k-1, j), ... fma(A(0, i), B(0, j), +0)) for
// i < m, j < n, A(p, i) = a[p * lda + i], B in panels as above: C = Aᵀ B summed
// sequentially over p.
using GemmTnSeqFn = void (*)(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                             size_t k);

// Overlap-add of transposed-convolution frames for `channels` channels. With
// open = k - stride (0 when stride >= k), channel q's samples t < frames *
// stride + open are v(t) = (t < open ? head[q * ldh + t] : +0) plus the frames'
// taps c[f * ldc + q * k + t - f * stride] (0 <= t - f * stride < k) in
// increasing f, each sum rounded. The first frames * stride samples are
// finished: out[q * ldo + t] = v(t), + bias[q] (rounded apart) when bias is
// given; the last `open` are still open: tail[q * ldt + t - frames * stride] =
// v(t), without bias. head and tail may be the same rows (each channel's head
// is read before its tail is written); out overlaps neither, nor do channels.
using OverlapAddFn = void (*)(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, const float* head,
                              size_t ldh, const float* bias, float* out, size_t ldo, float* tail, size_t ldt,
                              size_t channels);

// Scalar references.
void conv_lanes_ref(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                    size_t ldc, size_t m, size_t n) noexcept;
void gemm_tn_seq_ref(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                     size_t k) noexcept;
void overlap_add_ref(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, const float* head,
                     size_t ldh, const float* bias, float* out, size_t ldo, float* tail, size_t ldt,
                     size_t channels) noexcept;

// Vectorised variants (their own files, compiled with target attributes).
void conv_lanes_avx2(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                     size_t ldc, size_t m, size_t n) noexcept;
void gemm_tn_seq_avx2(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                      size_t k) noexcept;
void conv_lanes_avx512(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                       size_t ldc, size_t m, size_t n) noexcept;
void gemm_tn_seq_avx512(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                        size_t k) noexcept;
void overlap_add_avx512(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, const float* head,
                        size_t ldh, const float* bias, float* out, size_t ldo, float* tail, size_t ldt,
                        size_t channels) noexcept;

}  // namespace tensor::detail
