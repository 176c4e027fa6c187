#pragma once
// The ML program builder of the export side: hands out named values, records
// operations in the order they are asked for, keeps float weights either as
// immediate constants or as records of the weight file, and finishes into the
// Core ML Model message plus the weight file's bytes.
//
// Names are a prefix, "_" and one counter per builder that is incremented
// before use (the first generated name ends in "_1"):
//   "v" operations, "c" float and integer constants, "b" booleans, "s" strings.
// Every shortcut creates its constants first, in parameter order, then its
// operation, so a value always precedes its uses in the program.
//
// The builder checks almost nothing: shapes and element types pass through
// into the program as given. The few preconditions stated below are bugs in
// the calling graph builder when violated and throw std::logic_error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mil/types.hpp"

namespace CoreML::Specification {
class Model;
}  // namespace CoreML::Specification

namespace vtts_coreml::mil {

// Values of at least this many elements go to the weight file in `weight`.
inline constexpr std::size_t kBlobThreshold = 4096;

// What `finish_with_weights` produces: the Model message and, exactly when at
// least one weight-file record was added, the bytes of weight.bin.
struct Finished {
  std::unique_ptr<CoreML::Specification::Model> model;
  std::optional<std::vector<std::uint8_t>> weights;

  Finished();
  Finished(Finished&&) noexcept;
  Finished& operator=(Finished&&) noexcept;
  ~Finished();
};

class Builder {
 public:
  // Element type of float constants and weight-file records; F16 stores them
  // at half size (the flow graphs), F32 keeps 32-bit floats (the codec graph).
  DType weight_dtype = DType::F32;

  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Declares a function input (and model input feature) named `name`.
  Var input(std::string_view name, DType dtype, const std::vector<std::size_t>& shape);

  // The generic operation "v_N" of type `op_type` with a single output of
  // `dtype` and `shape`; a parameter listed twice keeps its last binding.
  Var op(std::string_view op_type, const std::vector<std::pair<std::string, Var>>& operands, DType dtype,
         const std::vector<std::size_t>& shape);

  // An "identity" of `x` whose output is named `name` (graph outputs get
  // their fixed names this way); the counter does not advance.
  Var alias(const Var& x, std::string_view name);

  // Shortcuts. `shape` is the output shape, used unchanged.
  Var add(const Var& x, const Var& y, const std::vector<std::size_t>& shape);
  Var sub(const Var& x, const Var& y, const std::vector<std::size_t>& shape);
  Var mul(const Var& x, const Var& y, const std::vector<std::size_t>& shape);
  // x times a scalar -1 (an I32 constant unless x is F32 or F16).
  Var neg(const Var& x);
  Var silu(const Var& x);
  Var elu(const Var& x);  // alpha 1
  Var gelu_exact(const Var& x);
  // Over the last axis.
  Var layer_norm(const Var& x, const Var& gamma, const Var& beta, float epsilon);
  // Without a bias, a zero bias of the last output size is added as a
  // constant; then `shape` must not be empty.
  Var linear(const Var& x, const Var& weight, const std::optional<Var>& bias, const std::vector<std::size_t>& shape);
  Var matmul(const Var& x, const Var& y, bool transpose_y, const std::vector<std::size_t>& shape);
  Var softmax(const Var& x, std::int32_t axis);
  Var reshape(const Var& x, const std::vector<std::size_t>& shape);
  Var transpose(const Var& x, const std::vector<std::int32_t>& perm, const std::vector<std::size_t>& shape);
  Var slice(const Var& x, const std::vector<std::int32_t>& begin, const std::vector<std::int32_t>& end,
            const std::vector<std::size_t>& shape);
  Var slice_masked(const Var& x, const std::vector<std::int32_t>& begin, const std::vector<std::int32_t>& end,
                   const std::vector<bool>& begin_mask, const std::vector<bool>& end_mask,
                   const std::vector<std::size_t>& shape);
  // The last n elements of x along `axis`; axis < number of axes of x.
  Var slice_tail(const Var& x, std::size_t axis, std::int32_t n, const std::vector<std::size_t>& shape);
  // values is not empty; the output takes the first value's element type.
  Var concat(const std::vector<Var>& values, std::int32_t axis, const std::vector<std::size_t>& shape);
  Var conv1d(const Var& x, const Var& weight, const std::optional<Var>& bias, std::int32_t groups,
             const std::vector<std::size_t>& shape);
  Var conv_transpose1d(const Var& x, const Var& weight, const std::optional<Var>& bias, std::int32_t stride, std::int32_t groups,
                       const std::vector<std::size_t>& shape);

  // Constants. Float values take `weight_dtype` (F16: half precision, round
  // to nearest even); the number of values is not compared with the shape.
  Var const_f32(std::span<const float> values, const std::vector<std::size_t>& shape);
  Var const_i32(std::span<const std::int32_t> values, const std::vector<std::size_t>& shape);
  Var const_bool(bool value);
  Var const_bools(const std::vector<bool>& values);
  Var const_str(std::string_view text);
  Var scalar_f32(float v);
  Var scalar_i32(std::int32_t v);
  // A constant whose data is a new record of the weight file.
  Var const_blob(std::span<const float> values, const std::vector<std::size_t>& shape);
  // const_f32 below kBlobThreshold values, const_blob from it on.
  Var weight(std::span<const float> values, const std::vector<std::size_t>& shape);

  // Consumes the builder. `outputs` become the program's and the model's
  // outputs in this order. Refused when an input or output is Str or Bool.
  [[nodiscard]] std::expected<Finished, std::string> finish_with_weights(const std::vector<Var>& outputs) &&;

 private:
  struct Impl;

  std::string next_name(std::string_view prefix);
  Var emit_const(std::string name, CoreML::Specification::MILSpec::Value value, DType dtype,
                 const std::vector<std::size_t>& shape);
  Var const_i32_sizes(const std::vector<std::size_t>& sizes);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vtts_coreml::mil
