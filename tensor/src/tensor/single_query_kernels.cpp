// Scalar reference of the single-query attention kernel and the choice of
// variant (see detail/single_query_kernels.hpp).
#include "tensor/detail/single_query_kernels.hpp"

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/kernel_choice.hpp"
#include "tensor/detail/kernels.hpp"

namespace tensor::detail {

void single_query_ref(const SingleQueryArgs& a, size_t h_begin, size_t h_end, float* out, float* scratch) noexcept {
  float* scores = scratch;
  for (size_t h = h_begin; h < h_end; ++h) {
    // Query heads share cache heads in runs of a.group: with group 2, heads 0 and 1 both read
    // key/value head 0.
    const size_t g = h / a.group;
    const float* q = a.q + h * a.dims;
    for (size_t l = 0; l < a.len; ++l) scores[l] = dot_ref(q, a.k + l * a.k_pos + g * a.k_head, a.dims);
    // With no mask every position takes part; the scores in scratch are turned into weights in
    // place and then read by the weighted sum.
    attn_softmax_ref(scores, nullptr, a.len, a.scale);
    attn_weighted_sum_ref(scores, a.len, a.v + g * a.v_head, a.v_pos, a.dims, out + h * a.dims);
  }
}

namespace {

const SingleQueryKernels kRef{"scalar", single_query_ref};
const SingleQueryKernels kAvx512{"avx512", single_query_avx512};

const KernelChoice<SingleQueryKernels>& choice() {
  // Built once, on the first call, as a function-local static. Which of the two tables becomes
  // best, and what variants lists, is decided inside KernelChoice.
  static const KernelChoice<SingleQueryKernels> c(kRef, nullptr, &kAvx512);
  return c;
}

}  // namespace

const SingleQueryKernels& single_query_kernels() noexcept { return *choice().best; }
std::span<const SingleQueryKernels* const> single_query_kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
