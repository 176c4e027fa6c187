#pragma once
// The voice conditioners' records of config.json: the `conditioners` list
// (each element tagged by its "type" member) and the `fuser`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_error.hpp"

namespace vtts::detail {
class JsonReader;
}

namespace vtts::conditioners {

struct LutConditionerConfig {
  uint64_t n_bins = 0;  // the table has n_bins + 1 rows
  uint64_t dim = 0;     // width of the table rows in the weights
  std::string tokenizer;  // must be "noop" for a voice conditioner
  std::optional<std::vector<std::string>> possible_values;  // row i embeds value i
};

struct ContinuousConditionerConfig {
  float scale_factor = 0.0f;  // multiplies the value before embedding
  uint64_t dim = 0;           // width of the sinusoidal embedding
  float max_period = 10000.0f;
};

// One element of `conditioners`: {"type": "lut", "name": ..., "lut": {...}}
// or {"type": "continuous", "name": ..., "continuous": {...}}; the tag may
// stand anywhere in the object. The array form starts with the tag:
// ["lut", name, {...}].
struct ConditionerConfig {
  struct Lut {
    std::string name;
    LutConditionerConfig lut;
  };
  struct Continuous {
    std::string name;
    ContinuousConditionerConfig continuous;
  };
  std::variant<Lut, Continuous> value;

  // The condition's name: its key among a voice's values, its entry in the
  // fuser's sum and the weight prefix of its tensors.
  const std::string& name() const noexcept;
};

struct FuserConfig {
  std::vector<std::string> sum;  // the conditioners whose outputs are summed
};

[[nodiscard]] std::expected<ConditionerConfig, json::Error> parse_conditioner_config(std::string_view json);
[[nodiscard]] std::expected<LutConditionerConfig, json::Error> parse_lut_conditioner_config(std::string_view json);
[[nodiscard]] std::expected<ContinuousConditionerConfig, json::Error> parse_continuous_conditioner_config(
    std::string_view json);
[[nodiscard]] std::expected<FuserConfig, json::Error> parse_fuser_config(std::string_view json);

// The in-stream readers, for records that nest these.
[[nodiscard]] std::expected<void, json::Error> read_conditioner_config(detail::JsonReader& r, ConditionerConfig& out);
[[nodiscard]] std::expected<void, json::Error> read_lut_conditioner_config(detail::JsonReader& r,
                                                                           LutConditionerConfig& out);
[[nodiscard]] std::expected<void, json::Error> read_continuous_conditioner_config(detail::JsonReader& r,
                                                                                  ContinuousConditionerConfig& out);
[[nodiscard]] std::expected<void, json::Error> read_fuser_config(detail::JsonReader& r, FuserConfig& out);

}  // namespace vtts::conditioners
