#pragma once
// Register tiles of the convolution kernels (detail/conv_kernels.hpp), written
// once over an instruction-set description I and included by the AVX2 and
// AVX-512 files after their target attributes. I provides the vector type V
// and mask type Mask; kWidth floats per vector; kAcc accumulators that fit the
// registers; kLanesCols, the most vectors of columns in a conv_lanes tile, and
// kLanesColsTall, the most in one of enough rows to fill the accumulators;
// kSeqRows x kSeqCols, the gemm_tn_seq tile (rows x vectors, whole panels
// wide); and zero, load, load_mask, bcast, fma, add, store, store_mask and
// mask(n) (the first n lanes, 1 <= n <= kWidth).
//
// Every loop over a tile's rows or vectors is unrolled and indexed by
// constants only, so the accumulators live in registers: one loop with a
// run-time bound over them sends the compiler to the stack on every step.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/kernels.hpp"

namespace tensor::detail::conv_tiles {

// How far ahead of its reads a full-height conv_lanes tile fetches weights.
inline constexpr size_t kPrefetchFloats = 1024;

// Tile heights of conv_lanes; each divides kConvRowBlock.
inline constexpr std::array<size_t, 8> kHeights{1, 2, 3, 4, 6, 8, 12, 24};

// MO rows (the first `rows` stored) by NT vectors of columns, the last vector
// masked by `last`. `a` points at the tile's first row inside its block.
template <class I, size_t MO, size_t NT>
void lanes_tile(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                size_t ldc, size_t rows, typename I::Mask last) {
  using V = typename I::V;
  if constexpr (MO * NT <= I::kAcc) {
    V acc[MO][NT];
    V part[8][MO][NT];  // sums waiting for their partner in the tree
    const size_t lane_len = conv_lane_len(row);
    for (size_t l = 0; l < kLanes; ++l) {
#pragma GCC unroll 24
      for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
        for (size_t j = 0; j < NT; ++j) acc[i][j] = I::zero();
      // Lane l's terms p = l, l + 16, ... sit one after another.
      const size_t terms = row > l ? (row - l + kLanes - 1) / kLanes : 0;
      const float* al = a + l * lane_len * kConvRowBlock;
      const int64_t* ol = off + l * lane_len;
      for (size_t q = 0; q < terms; ++q) {
        const float* xr = x + ol[q];
        V xv[NT];
#pragma GCC unroll 24
        for (size_t j = 0; j + 1 < NT; ++j) xv[j] = I::load(xr + j * I::kWidth);
        xv[NT - 1] = I::load_mask(xr + (NT - 1) * I::kWidth, last);
        const float* ap = al + q * kConvRowBlock;
        // The block's weights are one forward stream, usually from memory
        // (a frame touches each weight once or a few times): fetch ahead.
        if constexpr (MO == kConvRowBlock) I::prefetch(ap + kPrefetchFloats);
#pragma GCC unroll 24
        for (size_t i = 0; i < MO; ++i) {
          const V w = I::bcast(ap + i);
#pragma GCC unroll 24
          for (size_t j = 0; j < NT; ++j) acc[i][j] = I::fma(w, xv[j], acc[i][j]);
        }
      }
      // reduce_lanes's tree fed in lane order: t[m] = s[m] + s[m + 8],
      // u[q] = t[q] + t[q + 4], w[r] = u[r] + u[r + 2], result w[0] + w[1].
      auto merge = [&](size_t slot) {
#pragma GCC unroll 24
        for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
          for (size_t j = 0; j < NT; ++j) acc[i][j] = I::add(part[slot][i][j], acc[i][j]);
      };
      auto keep = [&](size_t slot) {
#pragma GCC unroll 24
        for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
          for (size_t j = 0; j < NT; ++j) part[slot][i][j] = acc[i][j];
      };
      if (l < 8) {
        keep(l);
        continue;
      }
      const size_t m = l - 8;
      merge(m);  // t[m]
      if (m < 4) {
        keep(m);
        continue;
      }
      const size_t q = m - 4;
      merge(q);  // u[q]
      if (q < 2) {
        keep(q);
        continue;
      }
      const size_t r = q - 2;
      merge(r);  // w[r]
      if (r == 0) {
        keep(0);
        continue;
      }
      merge(0);  // w[0] + w[1]
    }
#pragma GCC unroll 24
    for (size_t i = 0; i < MO; ++i) {
      if (i >= rows) break;
      float* ci = c + i * ldc;
#pragma GCC unroll 24
      for (size_t j = 0; j < NT; ++j) {
        V v = acc[i][j];
        if (bias) v = I::add(v, I::bcast(bias + i));
        if (j + 1 < NT) I::store(ci + j * I::kWidth, v);
        else I::store_mask(ci + j * I::kWidth, v, last);
      }
    }
  }
}

template <class I>
using LanesTileFn = void (*)(const float*, size_t, const float*, const int64_t*, const float*, float*, size_t, size_t,
                             typename I::Mask);

template <class I, size_t H, size_t... N>
constexpr std::array<LanesTileFn<I>, sizeof...(N)> lanes_row(std::index_sequence<N...>) {
  return {&lanes_tile<I, H, N + 1>...};
}

template <class I, size_t... Hi>
constexpr std::array<std::array<LanesTileFn<I>, I::kLanesCols>, sizeof...(Hi)> lanes_table(
    std::index_sequence<Hi...>) {
  return {lanes_row<I, kHeights[Hi]>(std::make_index_sequence<I::kLanesCols>{})...};
}

template <class I>
void conv_lanes(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                size_t ldc, size_t m, size_t n) {
  static constexpr auto kTiles = lanes_table<I>(std::make_index_sequence<kHeights.size()>{});
  constexpr size_t W = I::kWidth;
  if (m == 0 || n == 0) return;
  const size_t nt_max = std::min((n + W - 1) / W, I::kLanesCols);
  size_t nt = std::min(nt_max, I::kLanesColsTall);
  // The tallest tile that fits the registers, but no taller than m needs;
  // wider when that leaves accumulators unused.
  size_t hi = 0;
  for (size_t h = 0; h < kHeights.size(); ++h)
    if (kHeights[h] * nt <= I::kAcc) hi = h;
  while (hi > 0 && kHeights[hi - 1] >= m) --hi;
  const size_t mo = kHeights[hi];
  nt = std::max(nt, std::min(nt_max, I::kAcc / mo));
  for (size_t j0 = 0; j0 < n; j0 += nt * W) {
    const size_t cols = std::min(nt * W, n - j0);
    const size_t tv = (cols + W - 1) / W;
    const auto last = I::mask(cols - (tv - 1) * W);
    const LanesTileFn<I> tile = kTiles[hi][tv - 1];
    for (size_t i0 = 0; i0 < m; i0 += mo)
      tile(a + i0 / kConvRowBlock * kConvRowBlock * 16 * conv_lane_len(row) + i0 % kConvRowBlock, row, x + j0, off,
           bias ? bias + i0 : nullptr, c + i0 * ldc + j0, ldc, std::min(mo, m - i0), last);
  }
}

// MR rows by NR vectors of columns, the last vector's store masked by `last`.
// `b` is the tile's first column in its panel; panels are 16 k floats apart.
template <class I, size_t MR, size_t NR>
void seq_tile(const float* a, size_t lda, const float* b, size_t k, float* c, size_t ldc, typename I::Mask last) {
  using V = typename I::V;
  static_assert(kSeqPanel % I::kWidth == 0);
  if constexpr (MR * NR <= I::kAcc) {
    const size_t panel = kSeqPanel * k;
    V acc[MR][NR];
#pragma GCC unroll 24
    for (size_t i = 0; i < MR; ++i)
#pragma GCC unroll 24
      for (size_t j = 0; j < NR; ++j) acc[i][j] = I::zero();
    for (size_t p = 0; p < k; ++p) {
      V bv[NR];
#pragma GCC unroll 24
      for (size_t j = 0; j < NR; ++j)
        bv[j] = I::load(b + (j * I::kWidth) / kSeqPanel * panel + p * kSeqPanel + (j * I::kWidth) % kSeqPanel);
      // Each panel is a forward stream of weights, usually from memory: fetch ahead.
      if constexpr (MR == I::kSeqRows)
#pragma GCC unroll 24
        for (size_t j = 0; j < NR * I::kWidth / kSeqPanel; ++j) I::prefetch(b + j * panel + p * kSeqPanel + kPrefetchFloats);
      const float* ap = a + p * lda;
#pragma GCC unroll 24
      for (size_t i = 0; i < MR; ++i) {
        const V av = I::bcast(ap + i);
#pragma GCC unroll 24
        for (size_t j = 0; j < NR; ++j) acc[i][j] = I::fma(av, bv[j], acc[i][j]);
      }
    }
#pragma GCC unroll 24
    for (size_t i = 0; i < MR; ++i)
#pragma GCC unroll 24
      for (size_t j = 0; j < NR; ++j) {
        if (j + 1 < NR) I::store(c + i * ldc + j * I::kWidth, acc[i][j]);
        else I::store_mask(c + i * ldc + j * I::kWidth, acc[i][j], last);
      }
  }
}

template <class I>
using SeqTileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, typename I::Mask);

template <class I, size_t R, size_t... N>
constexpr std::array<SeqTileFn<I>, sizeof...(N)> seq_row(std::index_sequence<N...>) {
  return {&seq_tile<I, R + 1, N + 1>...};
}

template <class I, size_t... R>
constexpr std::array<std::array<SeqTileFn<I>, I::kSeqCols>, sizeof...(R)> seq_table(std::index_sequence<R...>) {
  return {seq_row<I, R>(std::make_index_sequence<I::kSeqCols>{})...};
}

template <class I>
void gemm_tn_seq(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n, size_t k) {
  static constexpr auto kTiles = seq_table<I>(std::make_index_sequence<I::kSeqRows>{});
  constexpr size_t W = I::kWidth;
  static_assert(I::kSeqCols * W % kSeqPanel == 0);  // tiles start on a panel
  // Whole panels per tile, spread evenly over the fewest tiles: four panels
  // as two of two, not three and a narrow one of one.
  constexpr size_t panel_max = I::kSeqCols * W / kSeqPanel;
  const size_t panels = (n + kSeqPanel - 1) / kSeqPanel;
  const size_t tiles = (panels + panel_max - 1) / panel_max;
  for (size_t t = 0, p0 = 0; t < tiles; ++t) {
    const size_t np = panels / tiles + (t < panels % tiles ? 1 : 0);
    const size_t j0 = p0 * kSeqPanel;
    p0 += np;
    const size_t cols = std::min(np * kSeqPanel, n - j0);
    const size_t tv = (cols + W - 1) / W;
    const auto last = I::mask(cols - (tv - 1) * W);
    const float* bj = b + j0 / kSeqPanel * kSeqPanel * k;
    for (size_t i0 = 0; i0 < m; i0 += I::kSeqRows) {
      const size_t mr = std::min(I::kSeqRows, m - i0);
      kTiles[mr - 1][tv - 1](a + i0, lda, bj, k, c + i0 * ldc + j0, ldc, last);
    }
  }
}

}  // namespace tensor::detail::conv_tiles
