/*
 * Turns a ModelSpec into a runnable Model and runs predictions on it. from_spec builds the
 * Executable, then checks that the described inputs and outputs match the program's declarations
 * by name, element type and shape, and records for each described feature its position in the
 * program. predict keeps an ExecutionState inside the caller's FeatureProvider and copies each
 * input array into that state's buffers as dense f32, following the array's strides. It then runs
 * the program and copies each output into a new MultiArray of the described type. load reads a
 * compiled folder and hands the result to from_spec.
 */
#include "coreml/model.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "coreml/compile.hpp"
#include "coreml/interpreter.hpp"
#include "coreml/plan.hpp"
#include "tensor/half.hpp"

namespace coreml {
namespace {

// Double falls through to the value below, so a Double feature always fails the element-type
// comparison in from_spec.
ElemType elem_type_of(ArrayDataType t) {
  switch (t) {
    case ArrayDataType::Float16: return ElemType::F16;
    case ArrayDataType::Float32: return ElemType::F32;
    case ArrayDataType::Int32: return ElemType::I32;
    case ArrayDataType::Double: break;
  }
  return ElemType::String;  // matches no program type
}

std::string dims_string(std::span<const int64_t> s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// True only for equal rank and equal sizes; a negative described size never matches, so [-1, 4]
// against [3, 4] is false.
bool same_shape(std::span<const int64_t> a, std::span<const size_t> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] < 0 || static_cast<size_t>(a[i]) != b[i]) return false;
  return true;
}

// One row of `len` elements of type `t`, `stride` elements apart, as f32.
void read_row(const std::byte* base, int64_t off, int64_t stride, size_t len, ArrayDataType t, float* out) {
  // off and stride count elements, not bytes, so each case casts base to its element pointer
  // before adding them; every type ends up as f32 in out.
  switch (t) {
    case ArrayDataType::Float16: {
      const auto* p = reinterpret_cast<const uint16_t*>(base) + off;
      for (size_t j = 0; j < len; ++j) out[j] = tensor::f16_to_f32(p[static_cast<int64_t>(j) * stride]);
      return;
    }
    case ArrayDataType::Float32: {
      const auto* p = reinterpret_cast<const float*>(base) + off;
      // A contiguous f32 row is copied in one call; any other stride, including a negative one,
      // steps element by element.
      if (stride == 1) std::memcpy(out, p, len * sizeof(float));
      else
        for (size_t j = 0; j < len; ++j) out[j] = p[static_cast<int64_t>(j) * stride];
      return;
    }
    case ArrayDataType::Double: {
      const auto* p = reinterpret_cast<const double*>(base) + off;
      for (size_t j = 0; j < len; ++j) out[j] = static_cast<float>(p[static_cast<int64_t>(j) * stride]);
      return;
    }
    case ArrayDataType::Int32: {
      const auto* p = reinterpret_cast<const int32_t*>(base) + off;
      for (size_t j = 0; j < len; ++j) out[j] = static_cast<float>(p[static_cast<int64_t>(j) * stride]);
      return;
    }
  }
}

// Reads any array into a dense f32 buffer, following its strides, a row at a time.
void read_into(const MultiArray& a, float* out) {
  const auto shape = a.shape();
  const auto strides = a.strides();
  const size_t r = shape.size();
  size_t total = 1;
  for (const int64_t d : shape) total *= static_cast<size_t>(d);
  // No elements means nothing to write; it also keeps the row loop below from adding a zero-length
  // row forever when the last size is 0.
  if (total == 0) return;
  const auto* base = static_cast<const std::byte*>(a.data_pointer());
  // Dense arrays are one row.
  bool dense = true;
  int64_t expect = 1;
  // Walks from the last axis, expecting each stride to equal the product of the later sizes;
  // size-1 axes may have any stride. Shape [2,3] with strides [3,1] is dense, but a pixel-buffer
  // view [2,3] with 64-byte rows has strides [32,1] and is not. A rank-0 array is always dense, so
  // shape[r - 1] below is never read with r 0.
  for (size_t i = r; i-- > 0;) {
    dense &= shape[i] == 1 || strides[i] == expect;
    expect *= shape[i];
  }
  if (dense) {
    read_row(base, 0, 1, total, a.data_type(), out);
    return;
  }
  // An odometer over every axis but the last: idx holds the current position, and each pass reads
  // one innermost row of inner elements at the offset those indices give.
  std::vector<size_t> idx(r, 0);
  const size_t inner = static_cast<size_t>(shape[r - 1]);
  for (size_t done = 0; done < total; done += inner) {
    int64_t off = 0;
    for (size_t i = 0; i + 1 < r; ++i) off += static_cast<int64_t>(idx[i]) * strides[i];
    read_row(base, off, strides[r - 1], inner, a.data_type(), out);
    out += inner;
    // Carries from the second-to-last axis upward: for shape [2,3,4] idx[1] runs 0, 1, 2, then
    // resets and bumps idx[0]; after the last row every index wraps to 0 and done reaches total.
    for (size_t i = r - 1; i-- > 0;) {
      if (++idx[i] < static_cast<size_t>(shape[i])) break;
      idx[i] = 0;
    }
  }
}

}  // namespace

// State of a loaded model, shared by every copy of the Model and not changed after from_spec.
struct Model::Impl {
  ModelDescription description;
  ComputeUnits units = ComputeUnits::All;
  // Its address identifies which plan a FeatureProvider's cached state belongs to.
  std::shared_ptr<const Executable> exe;
  std::vector<size_t> input_index;   // description input i -> program input index
  std::vector<size_t> output_index;  // description output i -> program output index
};

// Linear search by name; with duplicate names the first one wins.
const FeatureDescription* ModelDescription::input(std::string_view name) const noexcept {
  for (const auto& f : inputs)
    if (f.name == name) return &f;
  return nullptr;
}

// The map's std::less<> comparator lets the string_view be looked up without building a
// std::string.
const MultiArray* FeatureProvider::feature(std::string_view name) const noexcept {
  auto it = features_.find(name);
  return it == features_.end() ? nullptr : &it->second;
}

Result<Model> Model::from_spec(const ModelSpec& spec, const ModelConfiguration& config) {
  // Building first means a faulty program is reported before any mismatch between description and
  // program.
  auto exe = Executable::build(spec.program);
  if (!exe) return std::unexpected(exe.error());
  auto impl = std::make_shared<Impl>();
  impl->description = {spec.inputs, spec.outputs};
  impl->units = config.compute_units;
  impl->exe = *exe;
  const Program& p = spec.program;
  // The description and the program describe the same interface.
  auto check = [](const FeatureDescription& f, const TensorDecl& d, std::string_view what) -> Result<void> {
    if (elem_type_of(f.type) != d.type)
      return fail(Error::InvalidModel, fmt::format("{} {} is described as array type {} but the program has {}", what,
                                                   f.name, static_cast<int32_t>(f.type), to_string(d.type)));
    if (!same_shape(f.shape, d.shape))
      return fail(Error::InvalidModel, fmt::format("{} {} is described with shape {} but the program has {}", what, f.name,
                                                   dims_string(f.shape), shape_string(d.shape)));
    return {};
  };
  // Counts are compared first, then each described input must be found by name; the recorded index
  // is its position in the program's input list, so described and program order may differ.
  if (spec.inputs.size() != p.inputs.size())
    return fail(Error::InvalidModel, fmt::format("the description lists {} inputs, the program has {}", spec.inputs.size(),
                                                 p.inputs.size()));
  for (const auto& f : spec.inputs) {
    auto it = std::find_if(p.inputs.begin(), p.inputs.end(), [&](const TensorDecl& d) { return d.name == f.name; });
    if (it == p.inputs.end()) return fail(Error::InvalidModel, fmt::format("input {} is not an input of the program", f.name));
    TENSOR_CHECK(check(f, *it, "input"));
    impl->input_index.push_back(static_cast<size_t>(it - p.inputs.begin()));
  }
  if (spec.outputs.size() != p.outputs.size())
    return fail(Error::InvalidModel, fmt::format("the description lists {} outputs, the program returns {}",
                                                 spec.outputs.size(), p.outputs.size()));
  for (size_t i = 0; i < spec.outputs.size(); ++i) {
    const auto& f = spec.outputs[i];
    // Program outputs are listed by name only, so the output's declaration is taken from the
    // executable slot that output_slots gives for that position.
    auto it = std::find(p.outputs.begin(), p.outputs.end(), f.name);
    if (it == p.outputs.end()) return fail(Error::InvalidModel, fmt::format("output {} is not returned by the program", f.name));
    const size_t oi = static_cast<size_t>(it - p.outputs.begin());
    TENSOR_CHECK(check(f, (*exe)->slots()[(*exe)->output_slots()[oi]].decl, "output"));
    impl->output_index.push_back(oi);
  }
  Model m;
  m.impl_ = std::move(impl);
  return m;
}

const ModelDescription& Model::description() const noexcept { return impl_->description; }
ComputeUnits Model::compute_units() const noexcept { return impl_->units; }

Result<std::map<std::string, MultiArray>> Model::predict(const FeatureProvider& inputs) const {
  const Impl& m = *impl_;
  // The cached state is rebuilt when the provider has none or was last used with another
  // executable, compared by address; otherwise its buffers are reused and overwritten.
  if (!inputs.state_ || inputs.state_for_ != m.exe.get()) {
    auto st = ExecutionState::create(m.exe);
    if (!st) return std::unexpected(st.error());
    // state_ and state_for_ are mutable, so the cache is filled through the const provider.
    inputs.state_ = std::make_shared<ExecutionState>(std::move(*st));
    inputs.state_for_ = m.exe.get();
  }
  ExecutionState& state = *inputs.state_;
  for (size_t i = 0; i < m.description.inputs.size(); ++i) {
    const FeatureDescription& f = m.description.inputs[i];
    const MultiArray* a = inputs.feature(f.name);
    if (!a) return fail(Error::FeatureType, fmt::format("input {} is required but not given", f.name));
    // Only the shape is checked against the description; the array's data type and strides are
    // not, because read_into converts any layout and type to dense f32.
    if (a->shape() != f.shape)
      return fail(Error::FeatureType, fmt::format("input {} has shape {}, the model expects {}", f.name,
                                                  dims_string(a->shape()), dims_string(f.shape)));
    // input_index leads from the described input to the program's input buffer, whose previous
    // values are overwritten here.
    read_into(*a, state.input(m.input_index[i]).mutable_data());
  }
  auto ran = state.run();
  if (!ran) return std::unexpected(ran.error());
  std::map<std::string, MultiArray> out;
  for (size_t i = 0; i < m.description.outputs.size(); ++i) {
    const FeatureDescription& f = m.description.outputs[i];
    const tensor::Tensor& v = state.output(m.output_index[i]);
    // A fresh zero-filled array per output, so results do not alias the state's buffers and stay
    // valid after the next prediction.
    auto a = MultiArray::create(f.shape, f.type);
    if (!a) return std::unexpected(a.error());
    const float* src = v.data();
    const size_t n = v.elem_count();
    // Float16 outputs are rounded element by element with f32_to_f16; the n check skips the copy
    // for an output with no elements.
    if (f.type == ArrayDataType::Float16) {
      auto* dst = static_cast<uint16_t*>(a->data_pointer());
      for (size_t j = 0; j < n; ++j) dst[j] = tensor::f32_to_f16(src[j]);
    } else if (n) {
      std::memcpy(a->data_pointer(), src, n * sizeof(float));
    }
    out.emplace(f.name, std::move(*a));
  }
  return out;
}

}  // namespace coreml

namespace coreml {

// An error from reading the folder is passed on unchanged; a spec that was read still goes through
// every check in from_spec.
Result<Model> Model::load(const std::filesystem::path& compiled, const ModelConfiguration& config) {
  auto spec = read_compiled(compiled);
  if (!spec) return std::unexpected(spec.error());
  return from_spec(*spec, config);
}

}  // namespace coreml
