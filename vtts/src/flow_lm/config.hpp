#pragma once
// The flow language model's section of config.json (`flow_lm`) and its flow
// decode kind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "gelu.hpp"
#include "json_error.hpp"
#include "mlp.hpp"

namespace vtts::detail {
class JsonReader;
}

namespace vtts::flow_lm {

// How a latent frame is decoded from noise n under condition c:
// Lsd an Euler flow decode in lsd_decode_steps steps (flow_net with two time
// embedders), Drifting flow_net(c, n), Pointwise n + flow_net(c, n).
enum class FlowType : uint8_t { Lsd = 0, Drifting = 1, Pointwise = 2 };

std::string_view to_string(FlowType type) noexcept;  // "lsd" | "drifting" | "pointwise"

// Fields in the key order of the section (also the value order of its array form).
struct FlowLMConfig {
  uint64_t d_model = 0;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
  uint64_t dim_feedforward = 0;
  float max_period = 0.0f;  // base of the backbone's rotary frequencies
  uint64_t n_bins = 0;      // text conditioner vocabulary
  uint64_t lut_dim = 0;     // text conditioner embedding width
  uint64_t flow_dim = 0;
  uint64_t flow_depth = 0;
  uint64_t ldim = 0;  // width of one latent frame
  std::optional<transformer::Gelu> gelu;  // none: resolved at load from model_id
  mlp::TimeRmsNorm time_rms_norm = mlp::TimeRmsNorm::RmsVar;
  FlowType flow_type = FlowType::Lsd;
  std::optional<uint64_t> z_dim;         // none: no z_proj, conditioning width d_model
  std::optional<uint64_t> attn_dim;      // none: d_model
  std::optional<uint64_t> num_kv_heads;  // none: num_heads
};

// A FlowLMConfig from JSON text (one object, or the array of its values).
[[nodiscard]] std::expected<FlowLMConfig, json::Error> parse_flow_lm_config(std::string_view json);
// A FlowType from JSON text: "lsd", or the object form {"lsd": null}.
[[nodiscard]] std::expected<FlowType, json::Error> parse_flow_type(std::string_view json);

// The in-stream readers, for records that nest these.
[[nodiscard]] std::expected<void, json::Error> read_flow_lm_config(detail::JsonReader& r, FlowLMConfig& out);
[[nodiscard]] std::expected<void, json::Error> read_flow_type(detail::JsonReader& r, FlowType& out);

}  // namespace vtts::flow_lm
