#include "tensor/quant/matmul.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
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

// Elements of the activation row a participant quantises at a time (whole
// blocks of every type): at 4096 columns four pieces, so that two threads
// that start together each do about half.
constexpr std::size_t kQuantizeChunkElems = 1024;

void pause_or_yield(unsigned& spins) noexcept {
  // A participant sharing its CPU with the one it waits for gives it way.
  if (++spins % 64 == 0) sched_yield();
#if defined(__x86_64__) || defined(__i386__)
  else __builtin_ia32_pause();
#endif
}

// One activation row over several threads. The participants quantise it
// together, a piece at a time off one counter, into one copy that all of
// them then read, and take their rows as detail::split_rows hands them out,
// one forward stream of weights per thread. Each quantising a copy of its
// own doubled that work (3.4 us of a 46 us two-thread q4_K product at
// 1024 x 4096, on each thread) and a participant arriving late paid it
// in full before its first row; quantising on the caller alone left it
// serial. A participant that finds every row taken does no quantising.
// The pieces are the same bytes whoever quantises them.
void matvec_shared(BlockType t, const void* w, std::size_t rows, std::size_t n, const float* x, float* y,
                   std::uint8_t* a, std::size_t participants, std::size_t min_chunk) {
  const std::size_t pieces = (n + kQuantizeChunkElems - 1) / kQuantizeChunkElems;
  alignas(64) std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  tensor::detail::split_rows(
      rows, participants, min_chunk, 8,
      [&](std::size_t) {
        for (std::size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
          const std::size_t begin = p * kQuantizeChunkElems;
          quantize_activations(t, x + begin, 1, std::min(kQuantizeChunkElems, n - begin),
                               a + activation_row_bytes(t, begin));
          done.fetch_add(1, std::memory_order_release);
        }
        // Pieces another participant is still quantising: under a microsecond.
        for (unsigned spins = 0; done.load(std::memory_order_acquire) < pieces;) pause_or_yield(spins);
      },
      [&](std::size_t, std::size_t begin, std::size_t end) { matmul_rows(t, w, n, a, 1, y, rows, begin, end); });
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
  return count * activation_row_bytes(t, n);
}

void matmul(BlockType t, const void* w, std::size_t rows, std::size_t n, const float* x, std::size_t count,
            float* y, std::span<std::byte> scratch) {
  if (rows == 0 || count == 0) return;
  void* a = scratch.data();
  const std::size_t a_stride = activation_row_bytes(t, n);
  const std::size_t work = std::max<std::size_t>(bytes_of(t, n), 1) * count;
  if (count == 1 && rows * work >= kParallelWorkBytes) {
    if (const std::size_t threads = num_threads(); threads >= 2) {
      matvec_shared(t, w, rows, n, x, y, static_cast<std::uint8_t*>(a), threads, kChunkWorkBytes / work);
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
