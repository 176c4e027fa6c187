// AVX-512 variant of the single-query attention kernel (see
// detail/single_query_kernels.hpp). The cache is read a position's heads
// together (one head at a time reads 256 bytes out of every 4 KiB row of a
// 16-head cache): keys in position order, values four rows at a time.
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/avx512_lanes.hpp"
#include "tensor/detail/single_query_kernels.hpp"

namespace tensor::detail {
namespace {



// Up to 16 heads from h0 with dims = 16 NC. The scores sit position-major in
// scratch (lane i of position l's vector is head h0 + i), so the softmax runs
// across the heads at once; the weighted sums keep one set of 16 lane sums
// per head in scratch.
template <int NC>
void block(const SingleQueryArgs& a, size_t h0, size_t nh, float* out, float* scratch) {
  constexpr size_t dims = 16 * NC;
  const size_t len = a.len;
  float* sc = scratch;
  float* acc = scratch + len * kSingleQueryHeads;
  size_t koff[kSingleQueryHeads], voff[kSingleQueryHeads];
  for (size_t i = 0; i < nh; ++i) {
    const size_t g = (h0 + i) / a.group;
    koff[i] = g * a.k_head;
    voff[i] = g * a.v_head;
  }
  const float* q = a.q + h0 * dims;
  // The rows kAhead positions on are fetched while this one is used: the
  // hardware prefetchers alone left a step's attention at about half the
  // memory speed (6 layers at 300 positions streamed, one thread: 1.17 ms
  // head by head, 0.9-1.0 in position order, 0.5-0.7 with the prefetches).
  constexpr size_t kAhead = 4;
  const __m512 scale = _mm512_set1_ps(a.scale);
  constexpr float kInf = std::numeric_limits<float>::infinity();

  // Scores, scaled; their maximum and any NaN per head.
  __m512 vmax = _mm512_set1_ps(-kInf);
  __mmask16 nan = 0;
  const auto keep = [&](size_t l, __m512 x) {
    _mm512_storeu_ps(sc + l * kSingleQueryHeads, x);
    nan = static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q));
    vmax = _mm512_max_ps(vmax, x);
  };
  // Two positions a pass, each query vector loaded once for both (one
  // position's 64 multiply-adds each loaded a query vector beside its key
  // vector). Each position's sums and their lane tree are as below.
  size_t l2 = 0;
  for (; l2 + 2 <= len; l2 += 2) {
    const float* row[2] = {a.k + l2 * a.k_pos, a.k + (l2 + 1) * a.k_pos};
    const char* ahead[2];
    for (size_t r = 0; r < 2; ++r) {
      const size_t n = l2 + r + kAhead;
      ahead[r] = reinterpret_cast<const char*>(n < len ? a.k + n * a.k_pos : row[r]);
    }
    __m512 t[2][8];
#pragma GCC unroll 8
    for (size_t i2 = 0; i2 < 8; ++i2) {
      __m512 s[2][2];
      for (size_t h = 0; h < 2; ++h) {
        const size_t i = 2 * i2 + h;
        if (i >= nh) {
          s[0][h] = s[1][h] = _mm512_setzero_ps();
          continue;
        }
        const float* qr = q + i * dims;
        for (int c = 0; c < NC; ++c) {
          _mm_prefetch(ahead[0] + (koff[i] + 16 * c) * sizeof(float), _MM_HINT_T0);
          _mm_prefetch(ahead[1] + (koff[i] + 16 * c) * sizeof(float), _MM_HINT_T0);
        }
        __m512 qc = _mm512_loadu_ps(qr);
        __m512 d0 = _mm512_fmadd_ps(qc, _mm512_loadu_ps(row[0] + koff[i]), _mm512_setzero_ps());
        __m512 d1 = _mm512_fmadd_ps(qc, _mm512_loadu_ps(row[1] + koff[i]), _mm512_setzero_ps());
        for (int c = 1; c < NC; ++c) {
          qc = _mm512_loadu_ps(qr + 16 * c);
          d0 = _mm512_fmadd_ps(qc, _mm512_loadu_ps(row[0] + koff[i] + 16 * c), d0);
          d1 = _mm512_fmadd_ps(qc, _mm512_loadu_ps(row[1] + koff[i] + 16 * c), d1);
        }
        s[0][h] = d0;
        s[1][h] = d1;
      }
      t[0][i2] = reduce16_pair(s[0][0], s[0][1]);
      t[1][i2] = reduce16_pair(s[1][0], s[1][1]);
    }
    keep(l2, _mm512_mul_ps(reduce16_pairs(t[0]), scale));
    keep(l2 + 1, _mm512_mul_ps(reduce16_pairs(t[1]), scale));
  }
  for (size_t l = l2; l < len; ++l) {
    const float* row = a.k + l * a.k_pos;
    const char* ahead = reinterpret_cast<const char*>(a.k + (l + kAhead < len ? l + kAhead : l) * a.k_pos);
    __m512 s[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) {
      if (i >= nh) {
        s[i] = _mm512_setzero_ps();
        continue;
      }
      const float* kr = row + koff[i];
      const float* qr = q + i * dims;
      for (int c = 0; c < NC; ++c) _mm_prefetch(ahead + (koff[i] + 16 * c) * sizeof(float), _MM_HINT_T0);
      __m512 d = _mm512_fmadd_ps(_mm512_loadu_ps(qr), _mm512_loadu_ps(kr), _mm512_setzero_ps());
      for (int c = 1; c < NC; ++c) d = _mm512_fmadd_ps(_mm512_loadu_ps(qr + 16 * c), _mm512_loadu_ps(kr + 16 * c), d);
      s[i] = d;
    }
    keep(l, _mm512_mul_ps(reduce16(s), scale));
  }
  // A NaN, or no finite score: no distribution, the head's row is NaN.
  const __mmask16 bad =
      static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(vmax, _mm512_set1_ps(-kInf), _CMP_EQ_OQ));

  // Exponentials and their lane-order sums (term l in lane l mod 16), per head.
  __m512 sum[16];
  for (auto& s : sum) s = _mm512_setzero_ps();
  {
    size_t l = 0;
    for (; l + 16 <= len; l += 16)
#pragma GCC unroll 16
      for (size_t j = 0; j < 16; ++j) {
        float* p = sc + (l + j) * kSingleQueryHeads;
        const __m512 e = exp_neg(_mm512_sub_ps(_mm512_loadu_ps(p), vmax));
        _mm512_storeu_ps(p, e);
        sum[j] = _mm512_add_ps(sum[j], e);
      }
    for (size_t j = 0; l + j < len; ++j) {
      float* p = sc + (l + j) * kSingleQueryHeads;
      const __m512 e = exp_neg(_mm512_sub_ps(_mm512_loadu_ps(p), vmax));
      _mm512_storeu_ps(p, e);
      sum[j] = _mm512_add_ps(sum[j], e);
    }
  }
  for (int j = 0; j < 8; ++j) sum[j] = _mm512_add_ps(sum[j], sum[j + 8]);
  for (int j = 0; j < 4; ++j) sum[j] = _mm512_add_ps(sum[j], sum[j + 4]);
  for (int j = 0; j < 2; ++j) sum[j] = _mm512_add_ps(sum[j], sum[j + 2]);
  const __m512 total = _mm512_add_ps(sum[0], sum[1]);
  const __m512 qnan = _mm512_set1_ps(std::numeric_limits<float>::quiet_NaN());
  for (size_t l = 0; l < len; ++l) {
    float* p = sc + l * kSingleQueryHeads;
    _mm512_storeu_ps(p, _mm512_mask_mov_ps(_mm512_div_ps(_mm512_loadu_ps(p), total), bad, qnan));
  }

  // Weighted sums: lane j of head i at acc + (j nh + i) dims (64 KiB for 16
  // heads of 64: they stay in the second-level cache while the values stream).
  const size_t lane_stride = nh * dims;
  std::fill_n(acc, kSingleQueryHeads * lane_stride, 0.0f);
  // Groups of 64 positions: each lane's next four terms (positions 16
  // apart) in one pass over its sums, so that the sums (64 KiB for 16 heads,
  // past the first-level cache) are loaded and stored once for four value
  // rows, not once for each; in the last group each lane's remaining one to
  // four. A lane's terms stay in position order.
  constexpr size_t kTerms = 4;
  constexpr size_t kGroup = kTerms * kSingleQueryHeads;
  // Lane j's terms l0 + j + 16 r, r < T; the next pass's rows (from `next`)
  // are fetched while these are used.
  const auto pass = [&]<size_t T>(size_t l0, size_t j, size_t next) {
    const float* rows[T];
    const float* p[T];
    const char* ahead[T];
    for (size_t r = 0; r < T; ++r) {
      const size_t l = l0 + j + kSingleQueryHeads * r, n = next + kSingleQueryHeads * r;
      rows[r] = a.v + l * a.v_pos;
      p[r] = sc + l * kSingleQueryHeads;
      ahead[r] = reinterpret_cast<const char*>(a.v + (n < len ? n : l) * a.v_pos);
    }
    float* lane = acc + j * lane_stride;
    for (size_t i = 0; i < nh; ++i) {
      __m512 w[T];
      for (size_t r = 0; r < T; ++r) w[r] = _mm512_set1_ps(p[r][i]);
      float* ar = lane + i * dims;
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const size_t at = voff[i] + 16 * c;
        __m512 x = _mm512_loadu_ps(ar + 16 * c);
        for (size_t r = 0; r < T; ++r) {
          _mm_prefetch(ahead[r] + at * sizeof(float), _MM_HINT_T0);
          x = _mm512_fmadd_ps(w[r], _mm512_loadu_ps(rows[r] + at), x);
        }
        _mm512_storeu_ps(ar + 16 * c, x);
      }
    }
  };
  for (size_t l0 = 0; l0 < len; l0 += kGroup) {
    for (size_t j = 0; j < kSingleQueryHeads && l0 + j < len; ++j) {
      const size_t next = j + 1 < kSingleQueryHeads ? l0 + j + 1 : l0 + kGroup;
      switch (std::min(kTerms, (len - l0 - j + kSingleQueryHeads - 1) / kSingleQueryHeads)) {
        case 1: pass.template operator()<1>(l0, j, next); break;
        case 2: pass.template operator()<2>(l0, j, next); break;
        case 3: pass.template operator()<3>(l0, j, next); break;
        default: pass.template operator()<4>(l0, j, next); break;
      }
    }
  }
  for (size_t i = 0; i < nh; ++i)
    for (int c = 0; c < NC; ++c) {
      __m512 t[16];
      for (size_t j = 0; j < 16; ++j) t[j] = _mm512_loadu_ps(acc + j * lane_stride + i * dims + 16 * c);
      for (int j = 0; j < 8; ++j) t[j] = _mm512_add_ps(t[j], t[j + 8]);
      for (int j = 0; j < 4; ++j) t[j] = _mm512_add_ps(t[j], t[j + 4]);
      for (int j = 0; j < 2; ++j) t[j] = _mm512_add_ps(t[j], t[j + 2]);
      _mm512_storeu_ps(out + (h0 + i) * dims + 16 * c, _mm512_add_ps(t[0], t[1]));
    }
}

using BlockFn = void (*)(const SingleQueryArgs&, size_t, size_t, float*, float*);
constexpr BlockFn kBlocks[] = {block<1>, block<2>, block<3>, block<4>, block<5>, block<6>, block<7>, block<8>};

}  // namespace

void single_query_avx512(const SingleQueryArgs& a, size_t h_begin, size_t h_end, float* out,
                         float* scratch) noexcept {
  const size_t nc = a.dims / 16;
  if (a.dims % 16 != 0 || nc == 0 || nc > std::size(kBlocks) || a.len == 0) {
    // Other head widths head by head, with the windowed attention's kernels.
    for (size_t h = h_begin; h < h_end; ++h) {
      const size_t g = h / a.group;
      attn_scores_avx512(a.q + h * a.dims, a.k + g * a.k_head, a.k_pos, a.dims, a.len, scratch);
      attn_softmax_avx512(scratch, nullptr, a.len, a.scale);
      attn_weighted_sum_avx512(scratch, a.len, a.v + g * a.v_head, a.v_pos, a.dims, out + h * a.dims);
    }
    return;
  }
  for (size_t h0 = h_begin; h0 < h_end; h0 += kSingleQueryHeads)
    kBlocks[nc - 1](a, h0, std::min(kSingleQueryHeads, h_end - h0), out, scratch);
}

}  // namespace tensor::detail

VTTS_TARGET_END()
