#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
namespace tensor::quant::detail::x86 {

namespace {
constexpr Kernels dots(VecDotFn dot, DotRowsFn rows) { return {nullptr, nullptr, dot, rows}; }
}  // namespace

// Quantisers and dequantisers stay scalar except Q8_0, Q8_1 and (AVX-512)
// Q8_K, which quantise the activations of the products (the others run once per weight
// load, or cost little next to the product's reading every weight). Null
// entries fall back to the narrower instruction set (AVX-512 single-row dots
// of the 32-element types: the AVX2 ones are faster for one row).
constinit const std::array<Kernels, block_type_count> avx2_kernels{{
    {quantize_row_q8_0_avx2, nullptr, dot_q8_0_avx2, dot_rows_q8_0_avx2},  // Q8_0
    {quantize_row_q8_1_avx2, nullptr, dot_q8_1_avx2, dot_rows_q8_1_avx2},  // Q8_1
    dots(dot_q8_k_avx2, dot_rows_each<dot_q8_k_avx2>),  // Q8_K
    dots(dot_q6_k_avx2, dot_rows_q6_k_avx2),  // Q6_K
    dots(dot_q5_0_avx2, dot_rows_q5_0_avx2),  // Q5_0
    dots(dot_q5_1_avx2, dot_rows_q5_1_avx2),  // Q5_1
    dots(dot_q5_k_avx2, dot_rows_q5_k_avx2),  // Q5_K
    dots(dot_q4_0_avx2, dot_rows_q4_0_avx2),  // Q4_0
    dots(dot_q4_1_avx2, dot_rows_q4_1_avx2),  // Q4_1
    dots(dot_q4_k_avx2, dot_rows_q4_k_avx2),  // Q4_K
}};

constinit const std::array<Kernels, block_type_count> avx512_kernels{{
    dots(nullptr, dot_rows_q8_0_avx512),  // Q8_0
    dots(nullptr, dot_rows_q8_1_avx512),  // Q8_1
    {quantize_row_q8_k_avx512, nullptr, dot_q8_k_avx512, dot_rows_each<dot_q8_k_avx512>},  // Q8_K
    dots(dot_q6_k_avx512, dot_rows_q6_k_avx512),  // Q6_K
    dots(nullptr, dot_rows_q5_0_avx512),  // Q5_0
    dots(nullptr, dot_rows_q5_1_avx512),  // Q5_1
    dots(dot_q5_k_avx512, dot_rows_q5_k_avx512),  // Q5_K
    dots(nullptr, dot_rows_q4_0_avx512),  // Q4_0
    dots(nullptr, dot_rows_q4_1_avx512),  // Q4_1
    dots(dot_q4_k_avx512, dot_rows_q4_k_avx512),  // Q4_K
}};

}  // namespace tensor::quant::detail::x86
#endif
