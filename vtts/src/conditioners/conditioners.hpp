#pragma once
// The checkpoint's voice conditions (config.json `conditioners`): named
// lookup conditions (one text out of a fixed list) and continuous ones (a
// number embedded sinusoidally), summed into one conditioning tensor of the
// flow LM's width.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "conditioners/lut_conditioner.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tts_model/config.hpp"

namespace vtts::conditioners {

// Condition name to the text value to condition on.
using ConditionValues = std::map<std::string, std::string>;

struct LutCondition {
  std::vector<std::string> possible_values;  // value i embeds as row i
  LUTConditioner conditioner;                // no tokenizer; output width d_model
};

struct ContinuousCondition {
  std::optional<tensor::Tensor> output_proj;  // (d_model, dim), no bias
  uint64_t dim = 0;
  float scale_factor = 0.0f;
  float max_period = 10000.0f;
};

using Condition = std::variant<LutCondition, ContinuousCondition>;

class Conditioners {
 public:
  // One condition per entry of config.conditioners, in order, each under
  // `weights` . its name. Refuses a name missing from a present fuser's sum,
  // a lookup condition whose tokenizer is not "noop" or that lists no values,
  // and a continuous one whose dim differs from d_model without output_proj.
  [[nodiscard]] static tensor::Result<Conditioners> load(const tensor::WeightPath& weights,
                                                         const tts_model::TTSConfig& config);

  // The conditions embedded with `values` (a missing value takes its name's
  // default) and added in list order: (1, 1, d_model); none when there are no
  // conditions and no values. Refuses a value for an unknown name, a missing
  // value without a default, a lookup value not listed, a continuous value that
  // is not a number, and one whose embedding is not finite.
  [[nodiscard]] tensor::Result<std::optional<tensor::Tensor>> sum(const ConditionValues& values) const;

  const std::vector<std::pair<std::string, Condition>>& conditions() const noexcept { return conditions_; }

 private:
  std::vector<std::pair<std::string, Condition>> conditions_;
};

// Conditioners::load then sum; nothing but the sum is kept.
[[nodiscard]] tensor::Result<std::optional<tensor::Tensor>> load_summed_conditions(const tensor::WeightPath& weights,
                                                                                   const tts_model::TTSConfig& config,
                                                                                   const ConditionValues& values);

// cos(a_0) .. cos(a_{h-1}), sin(a_0) .. sin(a_{h-1}) with h = dim / 2 and
// a_i = x / max_period^(i / (h - 1)) in 32-bit floats: dim 4 gives
// [cos x, cos(x / P), sin x, sin(x / P)]. dim must be even and at least 4.
[[nodiscard]] tensor::Result<std::vector<float>> sin_embedding(uint64_t dim, float x, float max_period);

}  // namespace vtts::conditioners
