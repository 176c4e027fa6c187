/*
 * Translates the builder's element types into the two code spaces the Core ML schema uses: MIL
 * data types for program values and array feature types for model inputs and outputs. It also
 * builds the protobuf tensor types and rank-0 string values the builder attaches to operations.
 * Only the three numeric types have a feature code.
 */
#include "mil/types.hpp"

#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"

namespace vtts_coreml::mil {

namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;

// The switch names every enumerator. The trailing return covers a value outside the enum, such as
// one cast from an integer.
std::int32_t mil_code(DType dtype) noexcept {
  switch (dtype) {
    case DType::F32: return milspec::FLOAT32;
    case DType::F16: return milspec::FLOAT16;
    case DType::I32: return milspec::INT32;
    case DType::Str: return milspec::STRING;
    case DType::Bool: return milspec::BOOL;
  }
  return milspec::UNUSED_TYPE;
}

// Str and Bool fall out of the switch to the error return.
std::expected<std::int32_t, std::string> array(DType dtype) {
  switch (dtype) {
    case DType::F32: return spec::ArrayFeatureType::FLOAT32;
    case DType::F16: return spec::ArrayFeatureType::FLOAT16;
    case DType::I32: return spec::ArrayFeatureType::INT32;
    case DType::Str:
    case DType::Bool: break;
  }
  return std::unexpected(std::string("strings and bools are op parameters, never model inputs or outputs"));
}

// The rank is set explicitly to the number of sizes, so an empty shape gives a rank-0 scalar with
// no dimensions.
milspec::ValueType tensor_type(DType dtype, const std::vector<std::size_t>& shape) {
  milspec::ValueType type;
  milspec::TensorType* tensor = type.mutable_tensor_type();
  tensor->set_data_type(static_cast<milspec::DataType>(mil_code(dtype)));
  tensor->set_rank(static_cast<std::int64_t>(shape.size()));
  // Even a size of 0 creates the constant member, which marks the dimension as constant.
  for (std::size_t size : shape) tensor->add_dimensions()->mutable_constant()->set_size(size);
  return type;
}

// Wraps the text as a one-element "Str[]" tensor, the form the builder uses for name attributes.
milspec::Value str_value(std::string_view text) {
  milspec::Value value;
  *value.mutable_type() = tensor_type(DType::Str, {});
  value.mutable_immediate_value()->mutable_tensor()->mutable_strings()->add_values(std::string(text));
  return value;
}

}  // namespace vtts_coreml::mil
