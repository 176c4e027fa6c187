#pragma once
// Element types that weight files store, with their GGUF / GGML type ids and
// block layouts (the published format facts, one table in dtype.cpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tensor {

enum class DType : uint8_t {
  // plain element types (safetensors names in dtype_name)
  F32, F16, BF16, F64, U8, I8, U16, I16, U32, I32, U64, I64, Bool, F8_E5M2, F8_E4M3,
  // GGML block-quantised types (GGUF only)
  Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, Q8_K,
};

struct DTypeInfo {
  DType dtype;
  std::string_view name;       // safetensors dtype name or GGUF short name ("q4_K")
  size_t block_elems;          // 1 for plain types
  size_t block_bytes;          // bytes per block (element size for plain types)
  std::optional<uint32_t> ggml_id;  // GGUF type id, when GGUF can store it
};

const DTypeInfo& dtype_info(DType t) noexcept;
inline std::string_view dtype_name(DType t) noexcept { return dtype_info(t).name; }
inline bool is_block_quantized(DType t) noexcept { return t >= DType::Q4_0; }
// From a safetensors dtype name ("F32", "BF16", ...).
std::optional<DType> dtype_from_safetensors(std::string_view name) noexcept;
// From a GGUF tensor type id (0 = F32, 1 = F16, 8 = Q8_0, 30 = BF16, ...).
std::optional<DType> dtype_from_ggml(uint32_t id) noexcept;
// Bytes of n elements (n a multiple of block_elems, else nullopt; nullopt on overflow).
std::optional<size_t> dtype_bytes(DType t, size_t n) noexcept;

}  // namespace tensor
