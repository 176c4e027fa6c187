#pragma once
// A generation step's attention: one query row per head against every cached
// position, with keys and values stored position-major (a position's heads
// side by side, as the key/value cache holds them). Each head gives the bits
// of dot_ref scores, attn_softmax_ref (scale, then softmax_row) and
// attn_weighted_sum_ref, whatever the variant, the head blocks or threads.
#include <cstddef>
#include <span>
#include <string_view>

namespace tensor::detail {

struct SingleQueryArgs {
  const float* q;  // heads x dims, contiguous
  // Key of kv head g at position l: k + l * k_pos + g * k_head (dims contiguous); values likewise.
  const float* k;
  const float* v;
  size_t k_pos, k_head, v_pos, v_head;
  size_t group;  // query heads per kv head: head h reads kv head h / group
  size_t dims, len;
  float scale;
};

// Heads [h_begin, h_end) into out (row h at out + h * dims); scratch holds
// single_query_scratch_floats(dims, len) floats.
using SingleQueryFn = void (*)(const SingleQueryArgs& a, size_t h_begin, size_t h_end, float* out, float* scratch);

// Heads one pass of a variant takes at most: a block reads each position's
// keys and values for all of its heads together, in position order.
inline constexpr size_t kSingleQueryHeads = 16;

inline size_t single_query_scratch_floats(size_t dims, size_t len) noexcept {
  return len * kSingleQueryHeads + kSingleQueryHeads * kSingleQueryHeads * dims;
}

struct SingleQueryKernels {
  std::string_view name;
  SingleQueryFn attend;
};

// The variant chosen for this machine (AVX-512 when present, else the
// reference), fixed at first use; every variant it can run, reference first.
const SingleQueryKernels& single_query_kernels() noexcept;
std::span<const SingleQueryKernels* const> single_query_kernel_variants() noexcept;

void single_query_ref(const SingleQueryArgs& a, size_t h_begin, size_t h_end, float* out, float* scratch) noexcept;
void single_query_avx512(const SingleQueryArgs& a, size_t h_begin, size_t h_end, float* out, float* scratch) noexcept;

}  // namespace tensor::detail
