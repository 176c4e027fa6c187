/*
 * Builds a ModelSpec piece by piece: each call appends a const or other operation to the program
 * and returns the generated value name, which later op calls bind as inputs. Inputs and outputs
 * also add feature descriptions, so output must come after the operation producing that name, or
 * no description is added. Names come from one counter shared by constants and operations, so c_1,
 * v_2, c_3 never collide.
 */
#pragma once
// Tiny programs built in memory for tests: inputs, constants, operations and
// outputs, with the model description derived from them.
#include <string>
#include <utility>
#include <vector>

#include "coreml/program.hpp"

namespace coreml::testing {

class Graph {
 public:
  std::string input(std::string name, ElemType t, std::vector<size_t> shape) {
    spec_.program.inputs.push_back({name, t, shape});
    spec_.inputs.push_back({name, array_type(t), dims(shape)});
    return name;
  }
  std::string floats(std::vector<float> v, std::vector<size_t> shape, ElemType t = ElemType::F32) {
    ConstData d;
    std::vector<size_t> s = shape;
    // v must hold as many floats as the dimensions of shape multiply to, e.g. 6 for {2, 3}; t only
    // sets the declared type, and the data stays f32.
    d.floats = tensor::Tensor::from_vec(std::move(v), tensor::Shape::from(s).value()).value();
    return add_const(t, std::move(shape), std::move(d));
  }
  std::string ints(std::vector<int32_t> v, std::vector<size_t> shape) {
    ConstData d;
    d.ints = std::move(v);
    return add_const(ElemType::I32, std::move(shape), std::move(d));
  }
  std::string ints(std::vector<int32_t> v) { return ints(v, {v.size()}); }
  // An empty shape declares a scalar holding one int.
  std::string scalar_int(int32_t v) { return ints({v}, {}); }
  std::string bools(std::vector<bool> v) {
    ConstData d;
    for (bool b : v) d.bools.push_back(b);
    return add_const(ElemType::Bool, {v.size()}, std::move(d));
  }
  std::string boolean(bool b) {
    ConstData d;
    d.bools = {b};
    return add_const(ElemType::Bool, {}, std::move(d));
  }
  std::string str(std::string s) {
    ConstData d;
    d.strings = {std::move(s)};
    return add_const(ElemType::String, {}, std::move(d));
  }
  // An operation with one output named "v_N".
  std::string op(std::string type, std::vector<std::pair<std::string, std::vector<std::string>>> inputs, ElemType t,
                 std::vector<size_t> shape) {
    Operation o;
    o.type = std::move(type);
    // Sorting keeps Operation::inputs ordered by parameter name, as program.hpp requires, whatever
    // order the test lists them in.
    std::sort(inputs.begin(), inputs.end());
    o.inputs = std::move(inputs);
    o.output = {next("v"), t, std::move(shape)};
    spec_.program.operations.push_back(o);
    return o.output.name;
  }
  void output(const std::string& name) {
    spec_.program.outputs.push_back(name);
    for (const auto& o : spec_.program.operations)
      if (o.output.name == name) spec_.outputs.push_back({name, array_type(o.output.type), dims(o.output.shape)});
  }
  ModelSpec& spec() { return spec_; }

 private:
  static ArrayDataType array_type(ElemType t) {
    // Bool and String fall back to Float32.
    return t == ElemType::F16 ? ArrayDataType::Float16 : t == ElemType::I32 ? ArrayDataType::Int32 : ArrayDataType::Float32;
  }
  static std::vector<int64_t> dims(const std::vector<size_t>& s) { return {s.begin(), s.end()}; }
  std::string next(const char* prefix) { return std::string(prefix) + "_" + std::to_string(++counter_); }
  std::string add_const(ElemType t, std::vector<size_t> shape, ConstData d) {
    Operation o;
    o.type = "const";
    o.output = {next("c"), t, std::move(shape)};
    o.value = std::move(d);
    spec_.program.operations.push_back(o);
    return o.output.name;
  }
  ModelSpec spec_;
  int counter_ = 0;
};

}  // namespace coreml::testing
