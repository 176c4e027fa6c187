#pragma once
// The GELU of the transformers' feed-forward blocks, in two kinds: the exact
// (error-function) form and the tanh approximation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tensor/tensor.hpp"

namespace vtts::transformer {

// On x = 1: Tanh gives 0.841192, Erf 0.841345.
enum class Gelu : uint8_t { Tanh = 0, Erf = 1 };

std::string_view to_string(Gelu kind) noexcept;  // "tanh" | "erf"
std::optional<Gelu> gelu_from_name(std::string_view name) noexcept;

// A Gelu from JSON text: "tanh", "erf", or the object form {"tanh": null}.
// Fails with the reader's message, e.g.
// "unknown variant `Tanh`, expected `tanh` or `erf` at line 1 column 6".
[[nodiscard]] std::expected<Gelu, std::string> read_gelu_json(std::string_view json);

// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))), computed as
// sigmoid((x^2 * 0.07135482 + 1.595769) * x) * x, one tensor per step.
// A NaN comes out with its payload and the other sign, in every build type.
[[nodiscard]] tensor::Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x);

// The kind's activation: gelu_erf for Erf, gelu_tanh for Tanh.
[[nodiscard]] tensor::Result<tensor::Tensor> gelu(const tensor::Tensor& x, Gelu kind);

// The same activation on n floats in place, with the bits of gelu (an output
// tile of a product, while it is in the first-level cache).
void gelu_in_place(float* x, size_t n, Gelu kind);

}  // namespace vtts::transformer
