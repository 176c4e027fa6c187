#pragma once
// The codec's section of config.json (`mimi`, and `speaker_mimi.mimi`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "gelu.hpp"
#include "json_error.hpp"

namespace vtts::detail {
class JsonReader;
}

namespace vtts::mimi {

// Fields in the key order of the section (also the value order of its array form).
struct MimiConfig {
  uint64_t channels = 0;
  uint64_t sample_rate = 0;  // samples per second
  double frame_rate = 0.0;   // latent frames per second
  uint64_t dimension = 0;
  uint64_t quantizer_dimension = 0;
  uint64_t quantizer_output_dimension = 0;
  uint64_t n_filters = 0;
  uint64_t n_residual_layers = 0;
  std::vector<uint64_t> ratios;
  uint64_t kernel_size = 0;
  uint64_t last_kernel_size = 0;
  uint64_t residual_kernel_size = 0;
  uint64_t dilation_base = 0;
  uint64_t compress = 0;
  uint64_t transformer_d_model = 0;
  uint64_t transformer_num_heads = 0;
  uint64_t transformer_num_layers = 0;
  double transformer_layer_scale = 0.0;
  uint64_t transformer_context = 0;
  float transformer_max_period = 0.0f;
  uint64_t transformer_dim_feedforward = 0;
  bool downsample_channel_wise = false;
  std::optional<uint64_t> decoder_dimension;
  std::optional<uint64_t> inner_dim;
  // None only as read: resolved by TTSConfig::mimi_with_gelu before a codec is built.
  std::optional<transformer::Gelu> gelu;
};

// A MimiConfig from JSON text (one object, or the array of its values).
[[nodiscard]] std::expected<MimiConfig, json::Error> parse_mimi_config(std::string_view json);

// The in-stream reader, for records that nest it.
[[nodiscard]] std::expected<void, json::Error> read_mimi_config(detail::JsonReader& r, MimiConfig& out);

}  // namespace vtts::mimi
