#pragma once
// A checked program turned into steps: every value gets a slot with a known
// shape, every operation a step whose parameters were read and checked once.
// An Executable is immutable and shared by every session of a model, on any
// number of threads; sessions keep the values (see interpreter.hpp).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/error.hpp"
#include "coreml/program.hpp"
#include "tensor/conv.hpp"
#include "tensor/tensor.hpp"

namespace coreml {

enum class StepKind {
  Identity,
  Add,
  Sub,
  Mul,
  Silu,
  Elu,
  Gelu,
  LayerNorm,
  Linear,
  Matmul,
  Softmax,
  Reshape,
  Transpose,
  Slice,
  Concat,
  Conv,
  ConvTranspose,
};

enum class GeluMode { Exact, Tanh, Sigmoid };

struct Slot {
  enum class Source {
    Input,     // filled from the model input of that name before each run
    Const,     // `constant`, shared by every session
    Computed,  // written by its step into memory the session owns
    Borrowed,  // its step hands over a tensor (a view of another slot, or a kernel's result)
  };
  TensorDecl decl;
  Source source = Source::Computed;
  tensor::Shape shape;         // decl.shape as a tensor shape
  tensor::Tensor constant;     // Const float values
};

inline constexpr size_t kMaxAxes = tensor::kMaxRank;

struct Step {
  StepKind kind = StepKind::Identity;
  std::string name;  // the output's name, for messages
  std::vector<size_t> in;
  size_t out = 0;

  // Elementwise: operand strides broadcast to the output shape (0 on a repeated axis).
  std::array<int64_t, kMaxAxes> x_strides{}, y_strides{};
  // Activations.
  float alpha = 1.0f;
  GeluMode gelu = GeluMode::Exact;
  // layer_norm and softmax: `rows` independent rows of `len` values, `inner` apart
  // (softmax along an inner axis), `len` normalised values per row (layer_norm).
  size_t rows = 0, len = 0, inner = 1;
  float epsilon = 1e-5f;
  tensor::Tensor weight, bias;  // linear weight/bias; layer_norm gamma/beta (flat)
  bool has_bias = false;
  // matmul (after the transpose flags): batch offsets per operand for each output batch.
  bool transpose_x = false, transpose_y = false;
  size_t m = 0, n = 0, k = 0;
  std::vector<size_t> x_batch_offsets, y_batch_offsets;
  // Strided copies (transpose, slice): source offset and strides per output axis.
  int64_t src_offset = 0;
  std::array<int64_t, kMaxAxes> src_strides{};
  // concat
  size_t axis = 0;
  bool interleave = false;
  // conv / conv_transpose
  size_t pad_before = 0, pad_after = 0;
  std::shared_ptr<const tensor::Conv1dWeights> conv;
  std::shared_ptr<const tensor::ConvTranspose1dWeights> conv_transpose;
};

class Executable {
 public:
  // Checks the whole program: operation types and parameters known, required
  // ones present, const ones bound to constants, names bound before use, every
  // declared output type equal to what the operation computes. Fails naming the
  // operation.
  static Result<std::shared_ptr<const Executable>> build(const Program& program);

  const std::vector<Slot>& slots() const noexcept { return slots_; }
  const std::vector<Step>& steps() const noexcept { return steps_; }
  // Slot of each program input, in program order.
  const std::vector<size_t>& input_slots() const noexcept { return input_slots_; }
  // Slot of each program output, in order.
  const std::vector<size_t>& output_slots() const noexcept { return output_slots_; }
  // Floats of scratch one run needs (packing, padding, row buffers).
  size_t scratch_floats() const noexcept { return scratch_floats_; }

 private:
  std::vector<Slot> slots_;
  std::vector<Step> steps_;
  std::vector<size_t> input_slots_;
  std::vector<size_t> output_slots_;
  size_t scratch_floats_ = 0;
  friend class Planner;
};

}  // namespace coreml
