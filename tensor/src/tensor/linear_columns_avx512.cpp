// AVX-512 kernel of the products over a few columns (see
// detail/linear_columns_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include <array>
#include <utility>

#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/linear_columns_kernels.hpp"

namespace tensor::detail {
namespace {

constexpr size_t kRows = kLinearRowBlock;  // three vectors
constexpr size_t kGroup = 8;               // columns a step: 24 accumulators

// How far ahead of the weights it reads a tile fetches them (16 KiB).
constexpr size_t kAheadFloats = 4096;

// R vectors of 16 rows (a block's last rows need fewer than three) by J columns.
template <size_t R, size_t J>
using Acc = __m512[R][J];

// Lane l's terms against J columns from x: its weights are Q * 48 floats
// from wl on. A tile runs its column groups over each lane in turn (the
// second reads the lane's weights from the first-level cache), so the
// weights are fetched ahead at an even pace through both: `ahead` and `step`
// floats a term.
template <size_t R, size_t J>
__attribute__((always_inline)) inline void lane_sums(const float* wl, size_t terms, const float* xl, size_t ldx16,
                                                     const float* ahead, size_t step, Acc<R, J>& acc) {
#pragma GCC unroll 3
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (size_t j = 0; j < J; ++j) acc[r][j] = _mm512_setzero_ps();
  for (size_t q = 0; q < terms; ++q) {
    const float* wp = wl + q * kRows;
    const float* pf = ahead + q * step;
    _mm_prefetch(reinterpret_cast<const char*>(pf), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(pf + 16), _MM_HINT_T0);
    if (step > 32) _mm_prefetch(reinterpret_cast<const char*>(pf + 32), _MM_HINT_T0);
    __m512 wv[R];
#pragma GCC unroll 3
    for (size_t r = 0; r < R; ++r) wv[r] = _mm512_loadu_ps(wp + 16 * r);
    const float* xr = xl + q * ldx16;
#pragma GCC unroll 8
    for (size_t j = 0; j < J; ++j) {
      const __m512 xb = _mm512_set1_ps(xr[j]);
#pragma GCC unroll 3
      for (size_t r = 0; r < R; ++r) acc[r][j] = _mm512_fmadd_ps(wv[r], xb, acc[r][j]);
    }
  }
}

// The tile's sums are vectors of 16 rows, one per column: stores rows
// < `rows` of each as J columns of its row of c, transposing eight columns by
// 16 rows at a time (rows 4k + s of columns 0-3 gather in 128-bit lane k of
// one vector, those of columns 4-7 in another, and one permute pairs them).
template <size_t R, size_t J>
__attribute__((always_inline)) inline void store_tile(const Acc<R, J>& acc, float* c, size_t ldc, size_t rows) {
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i hi = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  const __mmask8 cols = static_cast<__mmask8>((1u << J) - 1u);
#pragma GCC unroll 3
  for (size_t r = 0; r < R; ++r) {
    if (16 * r >= rows) break;
    __m512 a[8];
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) a[j] = j < J ? acc[r][j] : _mm512_setzero_ps();
    __m512 t[8], u[8];
#pragma GCC unroll 4
    for (size_t h = 0; h < 4; ++h) {
      t[2 * h] = _mm512_unpacklo_ps(a[2 * h], a[2 * h + 1]);
      t[2 * h + 1] = _mm512_unpackhi_ps(a[2 * h], a[2 * h + 1]);
    }
#pragma GCC unroll 2
    for (size_t h = 0; h < 2; ++h) {  // columns 4h .. 4h + 3
      u[4 * h] = _mm512_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[4 * h + 1] = _mm512_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[4 * h + 2] = _mm512_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[4 * h + 3] = _mm512_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 4
    for (size_t s = 0; s < 4; ++s) {
      // Rows s, 4 + s in pair[0]; 8 + s, 12 + s in pair[1].
      const __m512 pair[2] = {_mm512_permutex2var_ps(u[s], lo, u[4 + s]),
                              _mm512_permutex2var_ps(u[s], hi, u[4 + s])};
#pragma GCC unroll 4
      for (size_t k = 0; k < 4; ++k) {
        const size_t i = 16 * r + 4 * k + s;
        if (i >= rows) continue;
        const __m256 row = k % 2 == 0 ? _mm512_castps512_ps256(pair[k / 2]) : _mm512_extractf32x8_ps(pair[k / 2], 1);
        _mm256_mask_storeu_ps(c + i * ldc, cols, row);
      }
    }
  }
}

// 16 R rows by J0 + J1 columns (J1 = 0: one group), each group's lanes
// summed one after another and met in reduce_lanes's tree as lanes_tile does.
template <size_t R, size_t J0, size_t J1>
void tile(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows) {
  constexpr size_t kGroups = J1 > 0 ? 2 : 1;
  const size_t lane_len = conv_lane_len(k);
  const size_t step = kRows / kGroups;
  Acc<R, J0> part0[8];
  Acc<R, (J1 > 0 ? J1 : 1)> part1[8];
  auto group = [&]<size_t J>(size_t l, const float* wl, size_t terms, const float* xl, const float* ahead,
                              Acc<R, J>(&part)[8], float* cg) __attribute__((always_inline)) {
    Acc<R, J> acc;
    lane_sums<R, J>(wl, terms, xl, 16 * ldx, ahead, step, acc);
    auto keep = [&](size_t slot) {
#pragma GCC unroll 3
      for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (size_t j = 0; j < J; ++j) part[slot][r][j] = acc[r][j];
    };
    auto merge = [&](size_t slot) {
#pragma GCC unroll 3
      for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (size_t j = 0; j < J; ++j) acc[r][j] = _mm512_add_ps(part[slot][r][j], acc[r][j]);
    };
    // t[m] = s[m] + s[m + 8], u[q] = t[q] + t[q + 4], w[r] = u[r] + u[r + 2], w[0] + w[1].
    if (l < 8) return keep(l);
    const size_t m = l - 8;
    merge(m);
    if (m < 4) return keep(m);
    const size_t q = m - 4;
    merge(q);
    if (q < 2) return keep(q);
    const size_t r = q - 2;
    merge(r);
    if (r == 0) return keep(0);
    merge(0);
    store_tile<R, J>(acc, cg, ldc, rows);
  };
  for (size_t l = 0; l < kLanes; ++l) {
    const size_t terms = k > l ? (k - l + 15) / 16 : 0;
    const float* wl = w + l * lane_len * kRows;
    const float* xl = x + l * ldx;
    group.template operator()<J0>(l, wl, terms, xl, wl + kAheadFloats, part0, c);
    if constexpr (J1 > 0)
      group.template operator()<J1>(l, wl, terms, xl + J0, wl + kAheadFloats + terms * step, part1, c + J0);
  }
}

using TileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t);

template <size_t R, size_t... J>
constexpr std::array<TileFn, sizeof...(J)> narrow_tiles(std::index_sequence<J...>) {
  return {&tile<R, J + 1, 0>...};
}
template <size_t R, size_t... J>
constexpr std::array<TileFn, sizeof...(J)> wide_tiles(std::index_sequence<J...>) {
  return {&tile<R, kGroup, J + 1>...};
}
template <size_t R>
void tile_rows(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows,
               size_t cols) {
  static constexpr auto kNarrow = narrow_tiles<R>(std::make_index_sequence<kGroup>{});
  static constexpr auto kWide = wide_tiles<R>(std::make_index_sequence<kGroup>{});
  if (cols <= kGroup) kNarrow[cols - 1](w, k, x, ldx, c, ldc, rows);
  else kWide[cols - kGroup - 1](w, k, x, ldx, c, ldc, rows);
}

}  // namespace

void linear_columns_avx512(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows,
                           size_t cols) noexcept {
  if (rows == 0 || cols == 0) return;
  // A block's last rows as few vectors as they fill (a 512-row product's
  // last 32 rows: a third of the block's multiply-adds went to zero rows).
  if (rows > 32) tile_rows<3>(w, k, x, ldx, c, ldc, rows, cols);
  else if (rows > 16) tile_rows<2>(w, k, x, ldx, c, ldc, rows, cols);
  else tile_rows<1>(w, k, x, ldx, c, ldc, rows, cols);
}

}  // namespace tensor::detail

VTTS_TARGET_END()
