#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
namespace tensor::quant::detail::x86 {

namespace {
constexpr Kernels dot_only(VecDotFn dot) { return {nullptr, nullptr, dot}; }
}  // namespace

// Quantisers and dequantisers stay scalar: they run once per weight load or
// once per activation row, next to a product that reads every weight.
constinit const std::array<Kernels, block_type_count> avx2_kernels{{
    dot_only(dot_q8_0_avx2),  // Q8_0
    dot_only(dot_q8_1_avx2),  // Q8_1
    dot_only(dot_q8_k_avx2),  // Q8_K
    dot_only(dot_q6_k_avx2),  // Q6_K
    dot_only(dot_q5_0_avx2),  // Q5_0
    dot_only(dot_q5_1_avx2),  // Q5_1
    dot_only(dot_q5_k_avx2),  // Q5_K
    dot_only(dot_q4_0_avx2),  // Q4_0
    dot_only(dot_q4_1_avx2),  // Q4_1
    dot_only(dot_q4_k_avx2),  // Q4_K
}};

constinit const std::array<Kernels, block_type_count> avx512_kernels{{
    dot_only(dot_q8_0_avx512),  // Q8_0
    dot_only(dot_q8_1_avx512),  // Q8_1
    dot_only(dot_q8_k_avx512),  // Q8_K
    dot_only(dot_q6_k_avx512),  // Q6_K
    dot_only(dot_q5_0_avx512),  // Q5_0
    dot_only(dot_q5_1_avx512),  // Q5_1
    dot_only(dot_q5_k_avx512),  // Q5_K
    dot_only(dot_q4_0_avx512),  // Q4_0
    dot_only(dot_q4_1_avx512),  // Q4_1
    dot_only(dot_q4_k_avx512),  // Q4_K
}};

}  // namespace tensor::quant::detail::x86
#endif
