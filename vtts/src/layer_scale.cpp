/*
 * Loads the scale through the store, which refuses a stored shape other than (dim).
 */
#include "layer_scale.hpp"

namespace vtts::layer_scale {

tensor::Result<LayerScale> LayerScale::load(const tensor::WeightPath& weights, uint64_t dim) {
  TENSOR_TRY(tensor::Tensor scale, weights.get("scale", tensor::Shape{dim}));
  return LayerScale(std::move(scale));
}

}  // namespace vtts::layer_scale
