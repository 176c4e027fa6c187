#pragma once
// Running an Executable: the values and scratch of one session.
//
// The state is planned once, when it is made: every input and every value a
// step computes into gets its buffer then, and later runs write into the same
// buffers; a convolution writes into a buffer the state keeps for its step
// (made on the first run). A state belongs to one thread at a time; states of
// one Executable run on several threads at once.
#include <memory>
#include <vector>

#include "coreml/error.hpp"
#include "coreml/plan.hpp"
#include "tensor/detail/gemm.hpp"
#include "tensor/tensor.hpp"

namespace coreml {

class ExecutionState {
 public:
  static Result<ExecutionState> create(std::shared_ptr<const Executable> exe);

  const Executable& executable() const noexcept { return *exe_; }
  // The dense f32 buffer of program input i, written by the caller before run().
  tensor::Tensor& input(size_t i) noexcept { return values_[exe_->input_slots()[i]]; }
  // Runs every step in order.
  Result<void> run();
  // Program output i after run(): dense f32.
  const tensor::Tensor& output(size_t i) const noexcept { return values_[exe_->output_slots()[i]]; }

 private:
  Result<void> run_step(size_t index, const Step& st);
  std::shared_ptr<const Executable> exe_;
  std::vector<tensor::Tensor> values_;
  std::vector<tensor::Tensor> kept_;    // per step: a convolution's result buffer
  std::vector<tensor::Tensor> padded_;  // per step: a convolution's unevenly padded input
  std::vector<float> scratch_;
  std::vector<tensor::detail::GemmOperands> gemm_ops_;
};

}  // namespace coreml
