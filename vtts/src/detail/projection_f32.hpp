#pragma once
// Stand-in for the weight-type projection: an f32 matrix (out, in) applied to
// the last axis. Same verbs as the projection that replaces it.
#include <cstdint>

#include "tensor/ops.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::detail {

class ProjectionF32 {
 public:
  [[nodiscard]] static tensor::Result<ProjectionF32> load(const tensor::WeightPath& path, uint64_t in, uint64_t out) {
    TENSOR_TRY(tensor::Tensor w, path.get("weight", tensor::Shape{out, in}));
    return ProjectionF32(std::move(w));
  }
  explicit ProjectionF32(tensor::Tensor weight) : weight_(std::move(weight)) {}

  [[nodiscard]] tensor::Result<tensor::Tensor> apply(const tensor::Tensor& x) const { return tensor::linear(x, weight_); }
  uint64_t in_features() const noexcept { return weight_.dim(1); }
  uint64_t out_features() const noexcept { return weight_.dim(0); }

 private:
  tensor::Tensor weight_;
};

}  // namespace vtts::detail
