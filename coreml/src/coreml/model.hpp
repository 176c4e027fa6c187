#pragma once
// A loaded model: its description and predictions from a dictionary of named
// multi-arrays, after the platform's model object.
//
// A Model is immutable after load and may be shared by threads. The values of
// a prediction live with the feature provider that is passed in (made on its
// first prediction and reused), so predictions with different providers run on
// different threads at once; one provider is used by one thread at a time.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/error.hpp"
#include "coreml/multi_array.hpp"
#include "coreml/program.hpp"

namespace coreml {

class Executable;
class ExecutionState;

// Where a model may run. The CPU runs everything here; the choice is kept.
enum class ComputeUnits : int {
  CPUOnly = 0,
  CPUAndGPU = 1,
  All = 2,
  CPUAndNeuralEngine = 3,
};

struct ModelConfiguration {
  ComputeUnits compute_units = ComputeUnits::All;
};

struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  // The input's description, or null.
  const FeatureDescription* input(std::string_view name) const noexcept;
};

// Input features by name. Holds the arrays themselves (not copies): a write
// into an array is seen by the next prediction.
class FeatureProvider {
 public:
  FeatureProvider() = default;
  explicit FeatureProvider(std::map<std::string, MultiArray, std::less<>> features) : features_(std::move(features)) {}
  // A copy refers to the same arrays but plans its own values: copies may run on different threads.
  FeatureProvider(const FeatureProvider& o) : features_(o.features_) {}
  FeatureProvider& operator=(const FeatureProvider& o) {
    if (this != &o) {
      features_ = o.features_;
      state_.reset();
      state_for_ = nullptr;
    }
    return *this;
  }
  FeatureProvider(FeatureProvider&&) noexcept = default;
  FeatureProvider& operator=(FeatureProvider&&) noexcept = default;
  const std::map<std::string, MultiArray, std::less<>>& features() const noexcept { return features_; }
  const MultiArray* feature(std::string_view name) const noexcept;

 private:
  friend class Model;
  std::map<std::string, MultiArray, std::less<>> features_;
  // The values of predictions made with this provider, for the model they were planned for.
  mutable std::shared_ptr<ExecutionState> state_;
  mutable const Executable* state_for_ = nullptr;
};

class Model {
 public:
  // Loads a compiled model folder (see compile.hpp).
  static Result<Model> load(const std::filesystem::path& compiled, const ModelConfiguration& config);
  // A model from a program in memory: checks the program and that the
  // description matches it (names, element types, shapes).
  static Result<Model> from_spec(const ModelSpec& spec, const ModelConfiguration& config);

  const ModelDescription& description() const noexcept;
  ComputeUnits compute_units() const noexcept;

  // Runs the program on the provider's arrays (every described input must be
  // present with its shape) and returns every output as a new array of its
  // described type: float16 outputs rounded to nearest, ties to even.
  Result<std::map<std::string, MultiArray>> predict(const FeatureProvider& inputs) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace coreml
