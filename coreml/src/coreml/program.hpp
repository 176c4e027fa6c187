#pragma once
// An ML program in memory: what the package reader produces and the planner
// checks and turns into steps. Constants are decoded (float data as f32).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coreml/multi_array.hpp"
#include "tensor/tensor.hpp"

namespace coreml {

// Element types of program values (the format's MIL data type codes).
enum class ElemType : int32_t {
  Bool = 1,
  String = 2,
  F16 = 10,
  F32 = 11,
  I32 = 23,
};

std::string_view to_string(ElemType t) noexcept;
bool is_float(ElemType t) noexcept;

// A named value's declared type.
struct TensorDecl {
  std::string name;
  ElemType type = ElemType::F32;
  std::vector<size_t> shape;  // outermost first; empty for a scalar
};

// A constant's data; the member matching its element type is filled.
struct ConstData {
  tensor::Tensor floats;  // F16 and F32, widened exactly to f32, in the declared shape
  std::vector<int32_t> ints;
  std::vector<uint8_t> bools;
  std::vector<std::string> strings;
};

struct Operation {
  std::string type;  // "const", "add", "conv", ...
  // Parameter name -> the value names bound to it, one per binding (several for
  // a variadic parameter). Sorted by parameter name.
  std::vector<std::pair<std::string, std::vector<std::string>>> inputs;
  TensorDecl output;
  std::optional<ConstData> value;  // const operations only

  // The bound names of a parameter, or null when it is not bound.
  const std::vector<std::string>* bound(std::string_view param) const noexcept;
};

struct Program {
  std::vector<TensorDecl> inputs;       // the main function's inputs
  std::vector<Operation> operations;    // in order: every value defined before use
  std::vector<std::string> outputs;     // names of the returned values, in order
};

// A model input or output as the model description states it.
struct FeatureDescription {
  std::string name;
  ArrayDataType type = ArrayDataType::Float32;
  std::vector<int64_t> shape;
};

struct ModelSpec {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  Program program;
};

// "[2, 3]"
std::string shape_string(std::span<const size_t> shape);

}  // namespace coreml
