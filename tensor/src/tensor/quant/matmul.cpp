#include "tensor/quant/matmul.hpp"

#include <algorithm>
#include <cstdint>

#include "tensor/detail/split_rows.hpp"
#include "tensor/quant/dot_tile.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor::quant {

namespace {

std::size_t bytes_of(BlockType t, std::size_t n) noexcept {
  const auto& info = type_info(t);
  return n / info.block_elems * info.block_bytes;
}

// Scheduling only: every output is computed the same way whatever the split.
// Products under 64 KiB of weight work stay on the calling thread (a hand-off
// costs about a microsecond); larger ones go out in pieces of at least 16 KiB,
// in whole sets of eight rows (the several-rows kernels work on eight at a
// time).
constexpr std::size_t kParallelWorkBytes = std::size_t{64} << 10;
constexpr std::size_t kChunkWorkBytes = std::size_t{16} << 10;

// One activation row's copy per thread, each on cache lines of its own.
std::size_t copy_stride(BlockType t, std::size_t n) noexcept {
  return (bytes_of(type_info(t).partner, n) + 63) / 64 * 64;
}

// One activation row over several threads: each participant quantises a
// copy of its own (bit-identical; 1.1-1.5 us at 4096 columns, in parallel)
// and then takes its rows as detail::split_rows hands them out, one forward
// stream of weights per thread. Quantising once on the caller instead left
// that time serial, and every call the caller's writes invalidated the lines
// the workers had read: 2-10% of a two-thread product at 1024 x 4096. A
// participant that finds every row taken skips its copy.
void matvec_copies(BlockType t, const void* w, std::size_t rows, std::size_t n, const float* x, float* y,
                   std::uint8_t* copies, std::size_t copy_count, std::size_t min_chunk) {
  const std::size_t stride = copy_stride(t, n);
  tensor::detail::split_rows(
      rows, copy_count, min_chunk, 8, [&](std::size_t i) { quantize_activations(t, x, 1, n, copies + i * stride); },
      [&](std::size_t i, std::size_t begin, std::size_t end) {
        matmul_rows(t, w, n, copies + i * stride, 1, y, rows, begin, end);
      });
}

}  // namespace

std::size_t activation_row_bytes(BlockType t, std::size_t n) noexcept {
  return bytes_of(type_info(t).partner, n);
}

void quantize_activations(BlockType t, const float* x, std::size_t count, std::size_t n, void* a) noexcept {
  const BlockType partner = type_info(t).partner;
  const auto quantize = kernels(partner).quantize;
  const std::size_t stride = bytes_of(partner, n);
  auto* out = static_cast<std::uint8_t*>(a);
  for (std::size_t i = 0; i < count; ++i) quantize(x + i * n, out + i * stride, n);
}

void matmul_rows(BlockType t, const void* w, std::size_t n, const void* a, std::size_t count, float* y,
                 std::size_t ldy, std::size_t row_begin, std::size_t row_end) noexcept {
  const auto dot_rows = kernels(t).dot_rows;
  const auto tile = dot_tile(t);
  const std::size_t w_stride = bytes_of(t, n);
  const std::size_t a_stride = activation_row_bytes(t, n);
  const auto* wb = static_cast<const std::uint8_t*>(w);
  const auto* ab = static_cast<const std::uint8_t*>(a);
  // Weight rows in groups that stay in the second-level cache while every
  // activation row passes over them.
  const std::size_t group =
      std::max<std::size_t>(8, (std::size_t{128} << 10) / std::max<std::size_t>(w_stride, 1) / 8 * 8);
  for (std::size_t r = row_begin; r < row_end; r += group) {
    const std::size_t rows = std::min(group, row_end - r);
    std::size_t i = 0;
    if (tile) {
      for (; i + dot_tile_acts <= count; i += dot_tile_acts) {
        tile(wb + r * w_stride, w_stride, rows, ab + i * a_stride, a_stride, n, y + i * ldy + r, ldy);
      }
    }
    for (; i < count; ++i) dot_rows(wb + r * w_stride, w_stride, rows, ab + i * a_stride, n, y + i * ldy + r);
  }
}

std::size_t matmul_scratch_bytes(BlockType t, std::size_t count, std::size_t n) noexcept {
  if (count == 1) return std::max<std::size_t>(num_threads(), 1) * copy_stride(t, n);
  return count * activation_row_bytes(t, n);
}

void matmul(BlockType t, const void* w, std::size_t rows, std::size_t n, const float* x, std::size_t count,
            float* y, std::span<std::byte> scratch) {
  if (rows == 0 || count == 0) return;
  void* a = scratch.data();
  const std::size_t a_stride = activation_row_bytes(t, n);
  const std::size_t work = std::max<std::size_t>(bytes_of(t, n), 1) * count;
  if (count == 1 && rows * work >= kParallelWorkBytes) {
    const std::size_t copy_count = std::min(num_threads(), scratch.size() / copy_stride(t, n));
    if (copy_count >= 2) {
      matvec_copies(t, w, rows, n, x, y, static_cast<std::uint8_t*>(a), copy_count, kChunkWorkBytes / work);
      return;
    }
  }
  if (count >= 16) {
    parallel_for_range(count, 4, [&](std::size_t begin, std::size_t end) {
      quantize_activations(t, x + begin * n, end - begin, n, static_cast<std::uint8_t*>(a) + begin * a_stride);
    });
  } else {
    quantize_activations(t, x, count, n, a);
  }
  if (rows * work < kParallelWorkBytes) {
    matmul_rows(t, w, n, a, count, y, rows, 0, rows);
    return;
  }
  parallel_for_guided(rows, kChunkWorkBytes / work, 8, [&](std::size_t begin, std::size_t end) {
    matmul_rows(t, w, n, a, count, y, rows, begin, end);
  });
}

}  // namespace tensor::quant
