#pragma once
// The eleven weight types of the CPU engine's model and the projection that
// holds one of them. The weight type is chosen once, at load time, and lives
// in the projection: the layers around it are the same code for every type.
//
// A projection stores `weight` (out, in) and maps a tensor (..., in) to
// (..., out) (the input times the transpose of `weight`), reading and writing
// 32-bit floats whatever it holds.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "tensor/quant/block_type.hpp"
#include "tensor/quant/quant_matrix.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::weight_type {

// In the order of their values, which is also the order users see them in.
enum class WeightType : std::uint8_t { F32, Q8_0, Q8_1, Q8K, Q6K, Q5_0, Q5_1, Q5K, Q4_0, Q4_1, Q4K };

struct WeightTypeInfo {
  WeightType type;
  std::string_view name;
  std::optional<tensor::quant::BlockType> block;  // none: unquantised 32-bit floats
};

inline constexpr std::array<WeightTypeInfo, 11> weight_types{{
    {WeightType::F32, "f32", std::nullopt},
    {WeightType::Q8_0, "q8_0", tensor::quant::BlockType::Q8_0},
    {WeightType::Q8_1, "q8_1", tensor::quant::BlockType::Q8_1},
    {WeightType::Q8K, "q8k", tensor::quant::BlockType::Q8_K},
    {WeightType::Q6K, "q6k", tensor::quant::BlockType::Q6_K},
    {WeightType::Q5_0, "q5_0", tensor::quant::BlockType::Q5_0},
    {WeightType::Q5_1, "q5_1", tensor::quant::BlockType::Q5_1},
    {WeightType::Q5K, "q5k", tensor::quant::BlockType::Q5_K},
    {WeightType::Q4_0, "q4_0", tensor::quant::BlockType::Q4_0},
    {WeightType::Q4_1, "q4_1", tensor::quant::BlockType::Q4_1},
    {WeightType::Q4K, "q4k", tensor::quant::BlockType::Q4_K},
}};

constexpr const WeightTypeInfo& info(WeightType t) noexcept { return weight_types[static_cast<std::size_t>(t)]; }
constexpr std::string_view to_string(WeightType t) noexcept { return info(t).name; }
// The type with exactly this name ("f32", "q8_0", ... "q4k").
std::optional<WeightType> from_name(std::string_view name) noexcept;

class Projection {
 public:
  // Loads the tensor `weight` of shape (out, in) under path for weight type w:
  // as 32-bit floats for "f32"; for a block type, a block-quantised tensor is
  // taken in the block type it is stored in, any other is read as 32-bit
  // floats and quantised to w's block type while loading.
  [[nodiscard]] static tensor::Result<Projection> load(const tensor::WeightPath& path, std::uint64_t in,
                                                       std::uint64_t out, WeightType w);
  // A projection over an f32 weight (out, in) held in memory, quantised to w.
  [[nodiscard]] static tensor::Result<Projection> from_f32(const tensor::Tensor& weight, WeightType w);

  // x (..., in) -> (..., out).
  [[nodiscard]] tensor::Result<tensor::Tensor> apply(const tensor::Tensor& x) const;

  std::uint64_t in_features() const noexcept { return in_; }
  std::uint64_t out_features() const noexcept { return out_; }
  // The weight type this projection was loaded as.
  WeightType weight_type() const noexcept { return type_; }
  // The block type the weights are held in (a stored tensor keeps its own);
  // none when they are 32-bit floats.
  std::optional<tensor::quant::BlockType> block_type() const noexcept;

 private:
  using Weights = std::variant<tensor::Tensor, tensor::quant::QuantMatrix>;
  Projection(WeightType type, std::uint64_t in, std::uint64_t out, Weights weights)
      : type_(type), in_(in), out_(out), weights_(std::move(weights)) {}

  WeightType type_;
  std::uint64_t in_;
  std::uint64_t out_;
  Weights weights_;
};

}  // namespace vtts::weight_type
