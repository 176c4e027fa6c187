#include "gelu.hpp"

#include <array>

#include "detail/unit_variant.hpp"

namespace vtts::transformer {
namespace {
constexpr std::array<std::string_view, 2> kGeluNames{"tanh", "erf"};
}  // namespace

std::string_view to_string(Gelu kind) noexcept { return kGeluNames[static_cast<size_t>(kind)]; }

std::optional<Gelu> gelu_from_name(std::string_view name) noexcept {
  for (size_t i = 0; i < kGeluNames.size(); ++i)
    if (kGeluNames[i] == name) return static_cast<Gelu>(i);
  return std::nullopt;
}

std::expected<Gelu, std::string> read_gelu_json(std::string_view json) {
  auto i = detail::read_unit_variant(json, kGeluNames, "Gelu");
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Gelu>(*i);
}

tensor::Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x) {
  // The two constants are the decimal values as written: each is one unit in the
  // last place away from the float nearest 2 sqrt(2/pi) * 0.044715 and 2 sqrt(2/pi).
  TENSOR_TRY(tensor::Tensor s, x.sqr());
  TENSOR_TRY(tensor::Tensor u, s.affine(0.07135482f, 1.595769f));
  TENSOR_TRY(tensor::Tensor v, u.mul(x));
  TENSOR_TRY(tensor::Tensor w, v.sigmoid());
  return w.mul(x);
}

tensor::Result<tensor::Tensor> gelu(const tensor::Tensor& x, Gelu kind) {
  return kind == Gelu::Erf ? x.gelu_erf() : gelu_tanh(x);
}

}  // namespace vtts::transformer
