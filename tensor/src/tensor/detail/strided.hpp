#pragma once
// Walks the elements of up to N strided operands of one shape, row-major,
// handing contiguous-ish inner runs to a callback. Axes of size 1 are dropped
// and adjacent axes that are contiguous for every operand are merged first, so
// a contiguous tensor is one run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor/shape.hpp"

namespace tensor::detail {

template <size_t N>
struct Walk {
  size_t rank = 0;
  std::array<size_t, kMaxRank> dims{};
  std::array<std::array<int64_t, kMaxRank>, N> strides{};
};

template <size_t N>
Walk<N> make_walk(std::span<const size_t> dims, const std::array<std::span<const int64_t>, N>& strides) {
  Walk<N> w;
  for (size_t a = 0; a < dims.size(); ++a) {
    if (dims[a] == 1) continue;
    if (w.rank > 0) {
      bool mergeable = true;
      for (size_t o = 0; o < N; ++o)
        if (w.strides[o][w.rank - 1] != strides[o][a] * static_cast<int64_t>(dims[a])) mergeable = false;
      if (mergeable) {
        w.dims[w.rank - 1] *= dims[a];
        for (size_t o = 0; o < N; ++o) w.strides[o][w.rank - 1] = strides[o][a];
        continue;
      }
    }
    w.dims[w.rank] = dims[a];
    for (size_t o = 0; o < N; ++o) w.strides[o][w.rank] = strides[o][a];
    ++w.rank;
  }
  return w;
}

// inner(offsets, inner_strides, n): offsets of the run's first element per operand.
// Precondition: no axis is 0 (callers skip empty tensors).
template <size_t N, class F>
void walk(const Walk<N>& w, F&& inner) {
  std::array<int64_t, N> base{};
  if (w.rank == 0) {
    std::array<int64_t, N> unit{};
    inner(base, unit, size_t{1});
    return;
  }
  const size_t last = w.rank - 1;
  std::array<int64_t, N> inner_strides;
  for (size_t o = 0; o < N; ++o) inner_strides[o] = w.strides[o][last];
  std::array<size_t, kMaxRank> idx{};
  for (;;) {
    inner(base, inner_strides, w.dims[last]);
    // advance the outer index
    size_t a = last;
    for (;;) {
      if (a == 0) return;
      --a;
      if (++idx[a] < w.dims[a]) {
        for (size_t o = 0; o < N; ++o) base[o] += w.strides[o][a];
        break;
      }
      for (size_t o = 0; o < N; ++o) base[o] -= w.strides[o][a] * static_cast<int64_t>(w.dims[a] - 1);
      idx[a] = 0;
    }
  }
}

}  // namespace tensor::detail
