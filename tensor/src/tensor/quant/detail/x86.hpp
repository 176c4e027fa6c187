/*
 * Declares, only when VTTS_QUANT_X86 is 1, the AVX2 and AVX-512 entry points of the quantised
 * kernels and the two tables that gather them. The functions share one convention of untyped block
 * pointers. quantize_row_* writes n floats from x as blocks at y. dot_* returns the f32 product of
 * one weight row w with one activation row a of n elements. dot_rows_* runs one activation row
 * against rows weight rows spaced row_bytes apart and writes floats into y. x86_table.cpp collects
 * them into avx2_kernels and avx512_kernels, indexed by BlockType.
 */
#pragma once
// Vectorised kernel variants for x86-64, declared without intrinsics. They
// live in *_avx2.cpp and *_avx512.cpp files compiled for their instruction
// set through target pragmas, so a portable build still carries them and
// picks one at run time.
#include <array>
#include <cstddef>

#include "tensor/quant/block_type.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86-64 under GCC or Clang; everywhere else it is 0, every declaration below
// vanishes, and the tile table in dot_tile.cpp keeps every slot null.
#define VTTS_QUANT_X86 1
#else
#define VTTS_QUANT_X86 0
#endif

#if VTTS_QUANT_X86
namespace tensor::quant::detail::x86 {

// Only Q8_0 and Q8_1 get AVX2 quantisers; every other type's quantiser slot in avx2_kernels is
// null.
void quantize_row_q8_0_avx2(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q8_1_avx2(const float* x, void* y, std::size_t n) noexcept;

// w points at blocks of the named weight type and a at the activation blocks the kernel reads;
// both rows hold n elements, and the product comes back as one float.
float dot_q8_0_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q8_1_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_0_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_1_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_0_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_1_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q8_k_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q6_k_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_k_avx2(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_k_avx2(const void* w, const void* a, std::size_t n) noexcept;

// AVX-512 has a quantiser only for Q8_K and single-row dots only for the K types; the table leaves
// the single-row slots of the 32-element types null.
void quantize_row_q8_k_avx512(const float* x, void* y, std::size_t n) noexcept;
float dot_q8_k_avx512(const void* w, const void* a, std::size_t n) noexcept;
float dot_q6_k_avx512(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_k_avx512(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_k_avx512(const void* w, const void* a, std::size_t n) noexcept;

// One activation row a against rows weight rows, where row r starts r * row_bytes past w; one
// float per weight row is written to y.
void dot_rows_q6_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q4_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q5_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q4_k_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q5_k_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q6_k_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q8_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q8_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q4_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q4_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q5_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q5_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept;
void dot_rows_q8_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q8_1_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q4_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q4_1_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q5_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;
void dot_rows_q5_1_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept;

// Indexed by BlockType; null entries have no variant for that instruction set.
extern const std::array<Kernels, block_type_count> avx2_kernels;
// Both arrays are defined constinit in x86_table.cpp, so they hold their values before any dynamic
// initialiser runs. Each entry lists, in order, the quantiser, a second slot that is null
// throughout, the single-row dot and the several-rows dot.
extern const std::array<Kernels, block_type_count> avx512_kernels;

}  // namespace tensor::quant::detail::x86
#endif
