/*
 * Turns a sequence of builder calls into a Core ML ML program. Operation and constant calls append
 * MIL operations to Impl's list, and blob constants add records to an in-memory BlobWriter.
 * finish_with_weights builds the model's input and output feature descriptions, then moves the
 * recorded inputs and operations into one function "main" under the CoreML8 opset. It returns the
 * Model together with the weight file bytes. Generated names come from a single per-builder
 * counter, and a finished builder has no state left.
 */
#include "mil/builder.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "blob/blob_writer.hpp"
#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"
#include "tensor/half.hpp"

namespace vtts_coreml::mil {

namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;

namespace {

// Every blob constant refers to this path inside the model package, paired with a BlobWriter
// record offset.
constexpr std::string_view kWeightFile = "@model_path/weights/weight.bin";
constexpr std::string_view kOpset = "CoreML8";
constexpr std::int32_t kSpecificationVersion = 9;

// Precondition failures throw std::logic_error; unlike the errors of finish_with_weights, they are
// not returned as values.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

// A Value carrying only a tensor type; callers then fill in either an immediate tensor or a blob
// file reference.
milspec::Value typed_value(DType dtype, const std::vector<std::size_t>& shape) {
  milspec::Value value;
  *value.mutable_type() = tensor_type(dtype, shape);
  return value;
}

// Half precision, two little-endian bytes per value.
std::string f16_bytes(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 2);
  for (float v : values) {
    // Each half is stored low byte first; for example 1.0 (0x3C00) becomes 00 3C, matching the
    // weight file golden images.
    const std::uint16_t h = tensor::f32_to_f16(v);
    out.push_back(static_cast<char>(h & 0xff));
    out.push_back(static_cast<char>(h >> 8));
  }
  return out;
}

// Same byte order as f16_bytes but four bytes per value, taken from the float's bit pattern. It
// returns a byte vector because BlobWriter::add takes bytes directly.
std::vector<std::uint8_t> f32_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// Converts each size to int32 element by element, for shape-valued int32 constants.
std::vector<std::int32_t> as_i32(const std::vector<std::size_t>& sizes) {
  return {sizes.begin(), sizes.end()};
}

}  // namespace

// Everything the builder accumulates: operations in the order they were emitted, the function's
// typed inputs, the same inputs as Vars for the model description, the weight file, and the name
// counter.
struct Builder::Impl {
  std::vector<milspec::Operation> ops;
  std::vector<milspec::NamedValueType> inputs;
  std::vector<Var> input_features;
  blob::BlobWriter blob;
  // Shared by all prefixes, so generated names are unique across v, c, b and s.
  std::uint64_t counter = 0;
};

Finished::Finished() = default;
Finished::Finished(Finished&&) noexcept = default;
Finished& Finished::operator=(Finished&&) noexcept = default;
Finished::~Finished() = default;

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Increments before formatting, so the first name is prefix_1. For example, two constants and then
// an operation get c_1, c_2 and v_3.
std::string Builder::next_name(std::string_view prefix) {
  ++impl_->counter;
  return fmt::format("{}_{}", prefix, impl_->counter);
}

// Records the input twice: as a typed MIL function input and as a Var for the model's input
// feature. The name is used as given without the counter, and nothing compares it with generated
// or earlier names.
Var Builder::input(std::string_view name, DType dtype, const std::vector<std::size_t>& shape) {
  milspec::NamedValueType& in = impl_->inputs.emplace_back();
  in.set_name(std::string(name));
  *in.mutable_type() = tensor_type(dtype, shape);
  Var v{std::string(name), dtype, shape};
  impl_->input_features.push_back(v);
  return v;
}

namespace {

// One operation with a single output named `out`; its "name" attribute is the
// output name as well.
milspec::Operation make_op(std::string_view op_type, std::string_view out, DType dtype,
                           const std::vector<std::size_t>& shape) {
  milspec::Operation op;
  op.set_type(std::string(op_type));
  milspec::NamedValueType* output = op.add_outputs();
  output->set_name(std::string(out));
  *output->mutable_type() = tensor_type(dtype, shape);
  (*op.mutable_attributes())["name"] = str_value(out);
  return op;
}

// Binds a parameter to a single value by name only, so the Var's dtype and shape are not written
// into the argument.
void bind(milspec::Operation& op, const std::string& param, const Var& value) {
  milspec::Argument& arg = (*op.mutable_inputs())[param];
  arg.Clear();  // a parameter bound twice keeps its last binding
  arg.add_arguments()->set_name(value.name);
}

}  // namespace

// The name is taken before the operation is built, so constants created by the caller beforehand
// carry smaller numbers. Operands are bound in list order.
Var Builder::op(std::string_view op_type, const std::vector<std::pair<std::string, Var>>& operands, DType dtype,
                const std::vector<std::size_t>& shape) {
  const std::string name = next_name("v");
  milspec::Operation op = make_op(op_type, name, dtype, shape);
  for (const auto& [param, value] : operands) bind(op, param, value);
  impl_->ops.push_back(std::move(op));
  return Var{name, dtype, shape};
}

// Lets a graph output carry a fixed name while its value comes from a generated one.
Var Builder::alias(const Var& x, std::string_view name) {
  milspec::Operation op = make_op("identity", name, x.dtype, x.shape);
  bind(op, "x", x);
  impl_->ops.push_back(std::move(op));
  return Var{std::string(name), x.dtype, x.shape};
}

// Shared tail of every constant: a "const" op whose output and "name" attribute are the constant's
// name, and whose "val" attribute holds either an immediate tensor or a blob reference.
Var Builder::emit_const(std::string name, milspec::Value value, DType dtype, const std::vector<std::size_t>& shape) {
  milspec::Operation op;
  op.set_type("const");
  milspec::NamedValueType* output = op.add_outputs();
  output->set_name(name);
  *output->mutable_type() = tensor_type(dtype, shape);
  auto& attributes = *op.mutable_attributes();
  attributes["name"] = str_value(name);
  attributes["val"] = std::move(value);
  impl_->ops.push_back(std::move(op));
  return Var{std::move(name), dtype, shape};
}

// ---- constants ---------------------------------------------------------------

Var Builder::const_f32(std::span<const float> values, const std::vector<std::size_t>& shape) {
  // With F16 the values go into the tensor's bytes field as little-endian halves; with F32 they go
  // into its repeated floats field.
  milspec::Value value = typed_value(weight_dtype, shape);
  milspec::TensorValue* tensor = value.mutable_immediate_value()->mutable_tensor();
  if (weight_dtype == DType::F16) {
    tensor->mutable_bytes()->set_values(f16_bytes(values));
  } else {
    tensor->mutable_floats()->mutable_values()->Add(values.begin(), values.end());
  }
  return emit_const(next_name("c"), std::move(value), weight_dtype, shape);
}

Var Builder::const_i32(std::span<const std::int32_t> values, const std::vector<std::size_t>& shape) {
  milspec::Value value = typed_value(DType::I32, shape);
  value.mutable_immediate_value()->mutable_tensor()->mutable_ints()->mutable_values()->Add(values.begin(),
                                                                                          values.end());
  return emit_const(next_name("c"), std::move(value), DType::I32, shape);
}

// A rank-0 bool with the "b" prefix, used for flag parameters such as transpose_y and interleave.
Var Builder::const_bool(bool v) {
  milspec::Value value = typed_value(DType::Bool, {});
  value.mutable_immediate_value()->mutable_tensor()->mutable_bools()->add_values(v);
  return emit_const(next_name("b"), std::move(value), DType::Bool, {});
}

Var Builder::const_bools(const std::vector<bool>& values) {
  const std::vector<std::size_t> shape{values.size()};
  milspec::Value value = typed_value(DType::Bool, shape);
  auto* bools = value.mutable_immediate_value()->mutable_tensor()->mutable_bools();
  for (bool v : values) bools->add_values(v);
  return emit_const(next_name("b"), std::move(value), DType::Bool, shape);
}

Var Builder::const_str(std::string_view text) {
  return emit_const(next_name("s"), str_value(text), DType::Str, {});
}

// Goes through const_f32, so the scalar also follows weight_dtype and is stored as a half under
// F16.
Var Builder::scalar_f32(float v) { return const_f32(std::span<const float>(&v, 1), {}); }

Var Builder::scalar_i32(std::int32_t v) { return const_i32(std::span<const std::int32_t>(&v, 1), {}); }

// Adds the record first, then emits a const that refers to the weight file by the record's
// metadata offset R, not its data offset. For example, the first blob of a builder gets offset 64.
Var Builder::const_blob(std::span<const float> values, const std::vector<std::size_t>& shape) {
  std::uint64_t offset = 0;
  if (weight_dtype == DType::F16) {
    const std::string bytes = f16_bytes(values);
    // The string's bytes are viewed as uint8 without copying; BlobWriter::add copies them into its
    // buffer while bytes is still alive.
    offset = impl_->blob.add(blob::kFloat16, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                       bytes.size()));
  } else {
    offset = impl_->blob.add(blob::kFloat32, f32_bytes(values));
  }
  milspec::Value value = typed_value(weight_dtype, shape);
  milspec::Value::BlobFileValue* file = value.mutable_blob_file_value();
  file->set_file_name(std::string(kWeightFile));
  file->set_offset(offset);
  return emit_const(next_name("c"), std::move(value), weight_dtype, shape);
}

Var Builder::weight(std::span<const float> values, const std::vector<std::size_t>& shape) {
  // Example: 4095 values stay an immediate constant, while 4096 values go to the weight file.
  return values.size() < kBlobThreshold ? const_f32(values, shape) : const_blob(values, shape);
}

Var Builder::const_i32_sizes(const std::vector<std::size_t>& sizes) {
  // Yields a rank-1 tensor whose length is the number of sizes; for example {2, 3, 4} gives the
  // values 2, 3, 4 with shape {3}.
  return const_i32(as_i32(sizes), {sizes.size()});
}

// ---- operation shortcuts -----------------------------------------------------

Var Builder::add(const Var& x, const Var& y, const std::vector<std::size_t>& shape) {
  return op("add", {{"x", x}, {"y", y}}, x.dtype, shape);
}

Var Builder::sub(const Var& x, const Var& y, const std::vector<std::size_t>& shape) {
  return op("sub", {{"x", x}, {"y", y}}, x.dtype, shape);
}

Var Builder::mul(const Var& x, const Var& y, const std::vector<std::size_t>& shape) {
  return op("mul", {{"x", x}, {"y", y}}, x.dtype, shape);
}

// The -1 follows x's type. F32 and F16 get a float scalar, which const_f32 stores in weight_dtype;
// any other type gets an int32.
Var Builder::neg(const Var& x) {
  const bool is_float = x.dtype == DType::F32 || x.dtype == DType::F16;
  const Var minus_one = is_float ? scalar_f32(-1.0f) : scalar_i32(-1);
  return op("mul", {{"x", x}, {"y", minus_one}}, x.dtype, x.shape);
}

Var Builder::silu(const Var& x) { return op("silu", {{"x", x}}, x.dtype, x.shape); }

Var Builder::elu(const Var& x) {
  const Var alpha = scalar_f32(1.0f);
  return op("elu", {{"x", x}, {"alpha", alpha}}, x.dtype, x.shape);
}

Var Builder::gelu_exact(const Var& x) {
  const Var mode = const_str("EXACT");
  return op("gelu", {{"x", x}, {"mode", mode}}, x.dtype, x.shape);
}

Var Builder::layer_norm(const Var& x, const Var& gamma, const Var& beta, float epsilon) {
  // axes is a one-element int32 tensor holding -1, meaning the last axis.
  const std::int32_t last_axis = -1;
  const Var axes = const_i32(std::span(&last_axis, 1), {1});
  const Var eps = scalar_f32(epsilon);
  return op("layer_norm", {{"x", x}, {"axes", axes}, {"gamma", gamma}, {"beta", beta}, {"epsilon", eps}},
            x.dtype, x.shape);
}

Var Builder::linear(const Var& x, const Var& weight, const std::optional<Var>& bias,
                    const std::vector<std::size_t>& shape) {
  if (bias) return op("linear", {{"x", x}, {"weight", weight}, {"bias", *bias}}, x.dtype, shape);
  // The zero bias is sized by the last output dimension; for example, shape {1, 10, 512} adds 512
  // zeros. It goes through const_f32, not weight, so it is an immediate constant however large it
  // is.
  require(!shape.empty(), "linear without a bias needs a non-empty output shape");
  const std::size_t n = shape.back();
  const Var zeros = const_f32(std::vector<float>(n, 0.0f), {n});
  return op("linear", {{"x", x}, {"weight", weight}, {"bias", zeros}}, x.dtype, shape);
}

Var Builder::matmul(const Var& x, const Var& y, bool transpose_y, const std::vector<std::size_t>& shape) {
  // transpose_x is always false here; only y can be transposed.
  const Var tx = const_bool(false);
  const Var ty = const_bool(transpose_y);
  return op("matmul", {{"x", x}, {"y", y}, {"transpose_x", tx}, {"transpose_y", ty}}, x.dtype, shape);
}

Var Builder::softmax(const Var& x, std::int32_t axis) {
  const Var a = scalar_i32(axis);
  return op("softmax", {{"x", x}, {"axis", a}}, x.dtype, x.shape);
}

Var Builder::reshape(const Var& x, const std::vector<std::size_t>& shape) {
  const Var s = const_i32_sizes(shape);
  return op("reshape", {{"x", x}, {"shape", s}}, x.dtype, shape);
}

Var Builder::transpose(const Var& x, const std::vector<std::int32_t>& perm, const std::vector<std::size_t>& shape) {
  const Var p = const_i32(perm, {perm.size()});
  return op("transpose", {{"x", x}, {"perm", p}}, x.dtype, shape);
}

Var Builder::slice(const Var& x, const std::vector<std::int32_t>& begin, const std::vector<std::int32_t>& end,
                   const std::vector<std::size_t>& shape) {
  const Var b = const_i32(begin, {begin.size()});
  const Var e = const_i32(end, {end.size()});
  return op("slice_by_index", {{"x", x}, {"begin", b}, {"end", e}}, x.dtype, shape);
}

Var Builder::slice_masked(const Var& x, const std::vector<std::int32_t>& begin, const std::vector<std::int32_t>& end,
                          const std::vector<bool>& begin_mask, const std::vector<bool>& end_mask,
                          const std::vector<std::size_t>& shape) {
  const Var b = const_i32(begin, {begin.size()});
  const Var e = const_i32(end, {end.size()});
  const Var bm = const_bools(begin_mask);
  const Var em = const_bools(end_mask);
  return op("slice_by_index", {{"x", x}, {"begin", b}, {"end", e}, {"begin_mask", bm}, {"end_mask", em}}, x.dtype,
            shape);
}

// Example with rank 3, axis 1 and n 4: begin is {0, -4, 0} with begin_mask {true, false, true},
// and end is all zeros with end_mask all true. Every other axis is taken whole, and axis 1 runs
// from its fourth-last element to its end.
Var Builder::slice_tail(const Var& x, std::size_t axis, std::int32_t n, const std::vector<std::size_t>& shape) {
  const std::size_t rank = x.shape.size();
  require(axis < rank, "slice_tail's axis must be smaller than the number of axes of x");
  std::vector<std::int32_t> begin(rank, 0);
  begin[axis] = -n;
  std::vector<bool> begin_mask(rank, true);
  begin_mask[axis] = false;
  return slice_masked(x, begin, std::vector<std::int32_t>(rank, 0), begin_mask, std::vector<bool>(rank, true), shape);
}

Var Builder::concat(const std::vector<Var>& values, std::int32_t axis, const std::vector<std::size_t>& shape) {
  // The output element type comes from the first value, so an empty list has no type to give it.
  require(!values.empty(), "concat needs at least one value");
  const Var a = scalar_i32(axis);
  const Var interleave = const_bool(false);
  const std::string name = next_name("v");
  milspec::Operation op = make_op("concat", name, values.front().dtype, shape);
  // values is variadic: one argument lists every input name in order. bind cannot build this
  // because it clears the argument and sets a single name.
  milspec::Argument& all = (*op.mutable_inputs())["values"];
  for (const Var& v : values) all.add_arguments()->set_name(v.name);
  bind(op, "axis", a);
  bind(op, "interleave", interleave);
  impl_->ops.push_back(std::move(op));
  return Var{name, values.front().dtype, shape};
}

Var Builder::conv1d(const Var& x, const Var& weight, const std::optional<Var>& bias, std::int32_t groups,
                    const std::vector<std::size_t>& shape) {
  // Stride 1, dilation 1 and zero custom padding are fixed; only groups and the optional bias
  // vary.
  const Var strides = const_i32(std::vector<std::int32_t>{1}, {1});
  const Var dilations = const_i32(std::vector<std::int32_t>{1}, {1});
  const Var pad = const_i32(std::vector<std::int32_t>{0, 0}, {2});
  const Var pad_type = const_str("custom");
  const Var g = scalar_i32(groups);
  std::vector<std::pair<std::string, Var>> operands{{"x", x},         {"weight", weight},     {"strides", strides},
                                                    {"dilations", dilations}, {"pad", pad}, {"pad_type", pad_type},
                                                    {"groups", g}};
  if (bias) operands.emplace_back("bias", *bias);
  return op("conv", operands, x.dtype, shape);
}

Var Builder::conv_transpose1d(const Var& x, const Var& weight, const std::optional<Var>& bias, std::int32_t stride,
                              std::int32_t groups, const std::vector<std::size_t>& shape) {
  const Var strides = const_i32(std::vector<std::int32_t>{stride}, {1});
  const Var dilations = const_i32(std::vector<std::int32_t>{1}, {1});
  const Var pad = const_i32(std::vector<std::int32_t>{0, 0}, {2});
  const Var pad_type = const_str("custom");
  const Var g = scalar_i32(groups);
  // The output shape goes to the op as the output_shape operand as well as being its declared
  // output type.
  const Var output_shape = const_i32_sizes(shape);
  std::vector<std::pair<std::string, Var>> operands{
      {"x", x},           {"weight", weight}, {"strides", strides}, {"dilations", dilations},
      {"pad", pad},       {"pad_type", pad_type}, {"groups", g},    {"output_shape", output_shape}};
  if (bias) operands.emplace_back("bias", *bias);
  return op("conv_transpose", operands, x.dtype, shape);
}

// ---- finishing -----------------------------------------------------------------

namespace {

// Maps a Var to a multi-array feature with its shape. array() refuses element types that have no
// array data type, and its error text is passed on unchanged.
std::expected<spec::FeatureDescription, std::string> feature(const Var& v) {
  auto array_type = array(v.dtype);
  if (!array_type) return std::unexpected(std::move(array_type.error()));
  spec::FeatureDescription f;
  f.set_name(v.name);
  spec::ArrayFeatureType* multi_array = f.mutable_type()->mutable_multi_array_type();
  for (std::size_t size : v.shape) multi_array->add_shape(static_cast<std::int64_t>(size));
  // array()'s result is cast straight to the enum, so its codes have to be ArrayDataType values.
  multi_array->set_data_type(static_cast<spec::ArrayFeatureType::ArrayDataType>(*array_type));
  return f;
}

}  // namespace

// Both feature loops run before anything is moved out of Impl. A refused input or output therefore
// returns while the builder still holds its operations and weights.
std::expected<Finished, std::string> Builder::finish_with_weights(const std::vector<Var>& outputs) && {
  Impl& impl = *impl_;
  Finished done;
  done.model = std::make_unique<spec::Model>();
  spec::Model& model = *done.model;

  spec::ModelDescription* description = model.mutable_description();
  for (const Var& in : impl.input_features) {
    auto f = feature(in);
    if (!f) return std::unexpected(std::move(f.error()));
    *description->add_input() = std::move(*f);
  }
  for (const Var& out : outputs) {
    auto f = feature(out);
    if (!f) return std::unexpected(std::move(f.error()));
    *description->add_output() = std::move(*f);
  }

  // weights stays empty when no record was added, so no weight.bin bytes are returned then.
  if (impl.blob.count() > 0) done.weights = std::move(impl.blob).finish();

  milspec::Block block;
  for (const Var& out : outputs) block.add_outputs(out.name);
  // Operations keep their insertion order, in which each constant already precedes its users.
  for (milspec::Operation& op : impl.ops) *block.add_operations() = std::move(op);

  milspec::Function function;
  for (milspec::NamedValueType& in : impl.inputs) *function.add_inputs() = std::move(in);
  function.set_opset(std::string(kOpset));
  (*function.mutable_block_specializations())[std::string(kOpset)] = std::move(block);

  milspec::Program* program = model.mutable_ml_program();
  program->set_version(1);
  (*program->mutable_functions())["main"] = std::move(function);

  model.set_specification_version(kSpecificationVersion);
  model.set_is_updatable(false);
  // Drops Impl, leaving impl_ null, so no other method may be called on this builder afterwards.
  impl_.reset();
  return done;
}

}  // namespace vtts_coreml::mil
