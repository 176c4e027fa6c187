#include "tensor/dtype.hpp"

#include <array>

#include "tensor/shape.hpp"

namespace tensor {
namespace {

// Block layouts and GGUF ids from the published GGML formats.
constexpr std::array<DTypeInfo, 27> kTable = {{
    {DType::F32, "F32", 1, 4, 0},
    {DType::F16, "F16", 1, 2, 1},
    {DType::BF16, "BF16", 1, 2, 30},
    {DType::F64, "F64", 1, 8, std::nullopt},
    {DType::U8, "U8", 1, 1, std::nullopt},
    {DType::I8, "I8", 1, 1, std::nullopt},
    {DType::U16, "U16", 1, 2, std::nullopt},
    {DType::I16, "I16", 1, 2, std::nullopt},
    {DType::U32, "U32", 1, 4, std::nullopt},
    {DType::I32, "I32", 1, 4, std::nullopt},
    {DType::U64, "U64", 1, 8, std::nullopt},
    {DType::I64, "I64", 1, 8, std::nullopt},
    {DType::Bool, "BOOL", 1, 1, std::nullopt},
    {DType::F8_E5M2, "F8_E5M2", 1, 1, std::nullopt},
    {DType::F8_E4M3, "F8_E4M3", 1, 1, std::nullopt},
    {DType::Q4_0, "q4_0", 32, 18, 2},
    {DType::Q4_1, "q4_1", 32, 20, 3},
    {DType::Q5_0, "q5_0", 32, 22, 6},
    {DType::Q5_1, "q5_1", 32, 24, 7},
    {DType::Q8_0, "q8_0", 32, 34, 8},
    {DType::Q8_1, "q8_1", 32, 36, 9},
    {DType::Q2_K, "q2_K", 256, 84, 10},
    {DType::Q3_K, "q3_K", 256, 110, 11},
    {DType::Q4_K, "q4_K", 256, 144, 12},
    {DType::Q5_K, "q5_K", 256, 176, 13},
    {DType::Q6_K, "q6_K", 256, 210, 14},
    {DType::Q8_K, "q8_K", 256, 292, 15},
}};

}  // namespace

const DTypeInfo& dtype_info(DType t) noexcept { return kTable[static_cast<size_t>(t)]; }

std::optional<DType> dtype_from_safetensors(std::string_view name) noexcept {
  for (const auto& e : kTable)
    if (!is_block_quantized(e.dtype) && e.name == name) return e.dtype;
  return std::nullopt;
}

std::optional<DType> dtype_from_ggml(uint32_t id) noexcept {
  for (const auto& e : kTable)
    if (e.ggml_id && *e.ggml_id == id) return e.dtype;
  return std::nullopt;
}

std::optional<size_t> dtype_bytes(DType t, size_t n) noexcept {
  const auto& info = dtype_info(t);
  if (n % info.block_elems != 0) return std::nullopt;
  return checked_mul(n / info.block_elems, info.block_bytes);
}

}  // namespace tensor
