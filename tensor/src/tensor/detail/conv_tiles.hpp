#pragma once
// Register tiles of the convolution kernels (detail/conv_kernels.hpp), written
// once over an instruction-set description I and included by the AVX2 and
// AVX-512 files after their target attributes. I provides the vector type V
// and mask type Mask; kWidth floats per vector; kAcc accumulators that fit the
// registers; kLanesCols, the most vectors of columns in a conv_lanes tile, and
// kLanesColsTall, the most in one of enough rows to fill the accumulators;
// kSeqRows x kSeqCols, the gemm_tn_seq tile (rows x vectors, whole panels
// wide); kSplatRows, whether one-vector tiles take some weights with bcast4
// (four floats into each 128-bit part) and splat (part lane k in every
// lane), which it then provides; and zero, load, load_mask, bcast, fma, add,
// store, store_mask and mask(n) (the first n lanes, 1 <= n <= kWidth).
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

// How far ahead of its reads a conv_lanes tile of 8 rows or more fetches weights.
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
        if constexpr (MO >= kConvRowBlock / 3) I::prefetch(ap + kPrefetchFloats);
#pragma GCC unroll 24
        for (size_t i = 0; i < MO; ++i) {
          // One vector of columns: a load a multiply-add (its weight's
          // broadcast) is more than the load ports take. Every third group
          // of four weights comes in one load, each spread by a shuffle.
          if constexpr (NT == 1 && MO % 4 == 0 && I::kSplatRows) {
            if (i % 12 < 4) {
              acc[i][0] = I::fma(I::splat(I::bcast4(ap + i - i % 4), i % 4), xv[0], acc[i][0]);
              continue;
            }
          }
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

// Rows of at most this many terms a lane (128 terms) take lanes_pair_tile:
// measured faster up to here (one-tap convolutions of 32-128 channels:
// 1.2-1.4x), slower from 12 (192 terms).
inline constexpr size_t kShortLaneLen = 8;

// lanes_tile's sums for short rows, where its merges cost as much as the
// multiply-adds (a one-tap convolution of 32 channels: two terms a lane, then
// a store and a load of every accumulator for each of the tree's 15 adds).
// Lanes m and m + 8 run side by side in two sets of accumulators, half as
// many each, and meet at once; the tree is walked depth first (t0 t4 u0 t2
// t6 u2 w0, then the same for w1), so only three sums ever wait, and 7 of the
// 15 adds store one. Every add has lanes_tile's operands in its order: the
// same bits.
template <class I, size_t MO, size_t NT>
void lanes_pair_tile(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                     size_t ldc, size_t rows, typename I::Mask last) {
  using V = typename I::V;
  if constexpr (2 * MO * NT <= I::kAcc) {
    struct Sums {
      V v[MO][NT];
    };
    const size_t lane_len = conv_lane_len(row);
    // One term into acc. Sums live in locals until the lanes meet: written
    // through a reference, they would be stored at every term (a vector
    // type may alias the input).
    auto term = [&](Sums& acc, const float* ap, const float* xr) __attribute__((always_inline)) {
      V xv[NT];
#pragma GCC unroll 24
      for (size_t j = 0; j + 1 < NT; ++j) xv[j] = I::load(xr + j * I::kWidth);
      xv[NT - 1] = I::load_mask(xr + (NT - 1) * I::kWidth, last);
#pragma GCC unroll 24
      for (size_t i = 0; i < MO; ++i) {
        const V w = I::bcast(ap + i);
#pragma GCC unroll 24
        for (size_t j = 0; j < NT; ++j) acc.v[i][j] = I::fma(w, xv[j], acc.v[i][j]);
      }
    };
    // s[m] + s[m + 8], each s summed over its lane's terms in order.
    auto pair = [&](size_t m) __attribute__((always_inline)) {
      Sums sa, sb;
#pragma GCC unroll 24
      for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
        for (size_t j = 0; j < NT; ++j) sa.v[i][j] = sb.v[i][j] = I::zero();
      const size_t ta = row > m ? (row - m + kLanes - 1) / kLanes : 0;
      const size_t tb = row > m + 8 ? (row - m - 8 + kLanes - 1) / kLanes : 0;  // ta or ta - 1
      const float* aa = a + m * lane_len * kConvRowBlock;
      const float* ab = a + (m + 8) * lane_len * kConvRowBlock;
      const int64_t* oa = off + m * lane_len;
      const int64_t* ob = off + (m + 8) * lane_len;
      for (size_t q = 0; q < tb; ++q) {
        term(sa, aa + q * kConvRowBlock, x + oa[q]);
        term(sb, ab + q * kConvRowBlock, x + ob[q]);
      }
      if (ta > tb) term(sa, aa + tb * kConvRowBlock, x + oa[tb]);
#pragma GCC unroll 24
      for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
        for (size_t j = 0; j < NT; ++j) sa.v[i][j] = I::add(sa.v[i][j], sb.v[i][j]);
      return sa;
    };
    // into + v, the earlier lanes' sum first.
    auto merge = [](const Sums& into, const Sums& v) __attribute__((always_inline)) {
      Sums out;
#pragma GCC unroll 24
      for (size_t i = 0; i < MO; ++i)
#pragma GCC unroll 24
        for (size_t j = 0; j < NT; ++j) out.v[i][j] = I::add(into.v[i][j], v.v[i][j]);
      return out;
    };
    // w[h] = (t[h] + t[h + 4]) + (t[h + 2] + t[h + 6]), then w[0] + w[1].
    const Sums u0 = merge(pair(0), pair(4));
    const Sums w0 = merge(u0, merge(pair(2), pair(6)));
    const Sums u1 = merge(pair(1), pair(5));
    const Sums w1 = merge(u1, merge(pair(3), pair(7)));
    const Sums r = merge(w0, w1);
#pragma GCC unroll 24
    for (size_t i = 0; i < MO; ++i) {
      if (i >= rows) break;
      float* ci = c + i * ldc;
#pragma GCC unroll 24
      for (size_t j = 0; j < NT; ++j) {
        V v = r.v[i][j];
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

template <class I, bool Pair, size_t H, size_t... N>
constexpr std::array<LanesTileFn<I>, sizeof...(N)> lanes_row(std::index_sequence<N...>) {
  if constexpr (Pair) return {&lanes_pair_tile<I, H, N + 1>...};
  else return {&lanes_tile<I, H, N + 1>...};
}

template <class I, bool Pair, size_t... Hi>
constexpr std::array<std::array<LanesTileFn<I>, I::kLanesCols>, sizeof...(Hi)> lanes_table(
    std::index_sequence<Hi...>) {
  return {lanes_row<I, Pair, kHeights[Hi]>(std::make_index_sequence<I::kLanesCols>{})...};
}

template <class I>
void conv_lanes(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                size_t ldc, size_t m, size_t n) {
  static constexpr auto kTiles = lanes_table<I, false>(std::make_index_sequence<kHeights.size()>{});
  static constexpr auto kPairTiles = lanes_table<I, true>(std::make_index_sequence<kHeights.size()>{});
  constexpr size_t W = I::kWidth;
  if (m == 0 || n == 0) return;
  const bool short_rows = conv_lane_len(row) <= kShortLaneLen;
  const size_t acc = short_rows ? I::kAcc / 2 : I::kAcc;  // per set of accumulators
  const size_t nt_max = std::min((n + W - 1) / W, I::kLanesCols);
  size_t nt = std::min(nt_max, I::kLanesColsTall);
  // Three vectors of columns in one tile rather than a tile of two and one of
  // a single vector, which loads a weight for every multiply-add.
  if (nt_max == 3 && (n + W - 1) / W == 3) nt = 3;
  // Short rows: 4 x 3 per set of accumulators rather than 6 x 2, one load
  // fewer a term (one-tap convolutions of 32 and 64 channels over 128-240
  // columns in the first-level cache: 3-5% faster).
  if (short_rows && nt_max >= 3 && acc >= 12) nt = 3;
  // The tallest tile that fits the registers, but no taller than m needs;
  // wider when that leaves accumulators unused.
  size_t hi = 0;
  for (size_t h = 0; h < kHeights.size(); ++h)
    if (kHeights[h] * nt <= acc) hi = h;
  while (hi > 0 && kHeights[hi - 1] >= m) --hi;
  // A tile down to half as tall where the tallest would compute more rows
  // past m (a 16-row block as 8 + 8, not 12 + 12 with 8 rows thrown away: a
  // third more multiply-adds on that block). Shorter still would load the
  // columns too often for the rows it saves.
  auto computed = [m](size_t h) { return (m + h - 1) / h * h; };
  const size_t tallest = kHeights[hi];
  for (size_t h = hi; h-- > 0 && 2 * kHeights[h] >= tallest;)
    if (computed(kHeights[h]) < computed(kHeights[hi])) hi = h;
  const size_t mo = kHeights[hi];
  nt = std::max(nt, std::min(nt_max, acc / mo));
  for (size_t j0 = 0; j0 < n; j0 += nt * W) {
    const size_t cols = std::min(nt * W, n - j0);
    const size_t tv = (cols + W - 1) / W;
    const auto last = I::mask(cols - (tv - 1) * W);
    const LanesTileFn<I> tile = short_rows ? kPairTiles[hi][tv - 1] : kTiles[hi][tv - 1];
    for (size_t i0 = 0; i0 < m; i0 += mo)
      tile(a + i0 / kConvRowBlock * kConvRowBlock * 16 * conv_lane_len(row) + i0 % kConvRowBlock, row, x + j0, off,
           bias ? bias + i0 : nullptr, c + i0 * ldc + j0, ldc, std::min(mo, m - i0), last);
  }
}

// Most panels of one gemm_tn_seq tile.
template <class I>
inline constexpr size_t kSeqTilePanels = I::kSeqCols * I::kWidth / kSeqPanel;

// Where a gemm_tn_seq tile fetches the next tile's panels into the
// second-level cache: `panels` panels (16 k floats apart) from `b` on, one
// line of each every `every` terms.
struct SeqAhead {
  const float* b;
  size_t panels, every;
};

// MR rows by NR vectors of columns, the last vector's store masked by `last`.
// `b` is the tile's first column in its panel; panels are 16 k floats apart.
template <class I, size_t MR, size_t NR>
void seq_tile(const float* a, size_t lda, const float* b, size_t k, float* c, size_t ldc, typename I::Mask last,
              SeqAhead ahead) {
  using V = typename I::V;
  static_assert(kSeqPanel % I::kWidth == 0);
  if constexpr (MR * NR <= I::kAcc) {
    const size_t panel = kSeqPanel * k;
    V acc[MR][NR];
#pragma GCC unroll 24
    for (size_t i = 0; i < MR; ++i)
#pragma GCC unroll 24
      for (size_t j = 0; j < NR; ++j) acc[i][j] = I::zero();
    size_t wait = 0;
    for (size_t p = 0; p < k; ++p) {
      if (wait == 0) {
#pragma GCC unroll 4
        for (size_t j = 0; j < kSeqTilePanels<I>; ++j)
          if (j < ahead.panels) I::prefetch_l2(ahead.b + j * panel);
        ahead.b += kSeqPanel;
        wait = ahead.every;
      }
      --wait;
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
using SeqTileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, typename I::Mask, SeqAhead);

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
  auto tile_panels = [&](size_t t) { return panels / tiles + (t < panels % tiles ? 1 : 0); };
  // A tile's rows read its panels again and again, the first time from
  // memory: fetched only then, a few frames' tiles would want the weights
  // several times as fast as they come, and then nothing. Each of a tile's row
  // tiles fetches its share of the next tile's panels into the second-level
  // cache instead, at an even pace. The last tile fetches the weights that
  // follow, the next call's on this thread as the convolution's units run.
  const size_t row_tiles = (m + I::kSeqRows - 1) / I::kSeqRows;
  for (size_t t = 0, p0 = 0; t < tiles; ++t) {
    const size_t np = tile_panels(t);
    const size_t j0 = p0 * kSeqPanel;
    p0 += np;
    const size_t cols = std::min(np * kSeqPanel, n - j0);
    const size_t tv = (cols + W - 1) / W;
    const auto last = I::mask(cols - (tv - 1) * W);
    const float* bj = b + j0 / kSeqPanel * kSeqPanel * k;
    const float* bn = b + p0 * kSeqPanel * k;
    const size_t np_next = t + 1 < tiles ? tile_panels(t + 1) : np;
    for (size_t r = 0, i0 = 0; i0 < m; ++r, i0 += I::kSeqRows) {
      const size_t mr = std::min(I::kSeqRows, m - i0);
      const SeqAhead ahead{bn + r * k / row_tiles * kSeqPanel, np_next, row_tiles};
      kTiles[mr - 1][tv - 1](a + i0, lda, bj, k, c + i0 * ldc + j0, ldc, last, ahead);
    }
  }
}

}  // namespace tensor::detail::conv_tiles
