/*
 * Reads the codec section of config.json into a MimiConfig. kFields lists the 25 keys in section
 * order, each marked required, defaulted or optional. read_record hands the callback the index of
 * each field it meets, and the switch stores into the matching member. The table order and the
 * case numbers must therefore stay aligned: moving an entry in one without the other stores values
 * into the wrong members. parse_mimi_config wraps the same reader for a whole JSON text.
 */
#include "mimi/config.hpp"

#include <array>

#include "detail/config_enums.hpp"
#include "detail/json_reader.hpp"

namespace vtts::mimi {
namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonReader;
using detail::JsonStatus;

// An entry's position is the case number in read_mimi_config's switch and its place in the
// section's array form. downsample_channel_wise is the only Defaulted key, and MimiConfig starts
// it at false.
constexpr std::array<JsonField, 25> kFields{{
    {"channels", FieldNeed::Required},
    {"sample_rate", FieldNeed::Required},
    {"frame_rate", FieldNeed::Required},
    {"dimension", FieldNeed::Required},
    {"quantizer_dimension", FieldNeed::Required},
    {"quantizer_output_dimension", FieldNeed::Required},
    {"n_filters", FieldNeed::Required},
    {"n_residual_layers", FieldNeed::Required},
    {"ratios", FieldNeed::Required},
    {"kernel_size", FieldNeed::Required},
    {"last_kernel_size", FieldNeed::Required},
    {"residual_kernel_size", FieldNeed::Required},
    {"dilation_base", FieldNeed::Required},
    {"compress", FieldNeed::Required},
    {"transformer_d_model", FieldNeed::Required},
    {"transformer_num_heads", FieldNeed::Required},
    {"transformer_num_layers", FieldNeed::Required},
    {"transformer_layer_scale", FieldNeed::Required},
    {"transformer_context", FieldNeed::Required},
    {"transformer_max_period", FieldNeed::Required},
    {"transformer_dim_feedforward", FieldNeed::Required},
    {"downsample_channel_wise", FieldNeed::Defaulted},
    {"decoder_dimension", FieldNeed::Optional},
    {"inner_dim", FieldNeed::Optional},
    {"gelu", FieldNeed::Optional},
}};

}  // namespace

JsonStatus read_mimi_config(JsonReader& r, MimiConfig& c) {
  // Adapts read_u64 to the per-element reader that read_list and read_optional take, for ratios
  // and the two optional widths.
  auto u64 = [&r](uint64_t& v) { return r.read_u64(v); };
  return r.read_record("struct MimiConfig", kFields, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: return r.read_u64(c.channels);
      case 1: return r.read_u64(c.sample_rate);
      // The reader is chosen by member type: double here and at 420, float at 422, bool at 424;
      // the other scalars are u64.
      case 2: return r.read_f64(c.frame_rate);
      case 3: return r.read_u64(c.dimension);
      case 4: return r.read_u64(c.quantizer_dimension);
      case 5: return r.read_u64(c.quantizer_output_dimension);
      case 6: return r.read_u64(c.n_filters);
      case 7: return r.read_u64(c.n_residual_layers);
      case 8: return r.read_list(c.ratios, u64);
      case 9: return r.read_u64(c.kernel_size);
      case 10: return r.read_u64(c.last_kernel_size);
      case 11: return r.read_u64(c.residual_kernel_size);
      case 12: return r.read_u64(c.dilation_base);
      case 13: return r.read_u64(c.compress);
      case 14: return r.read_u64(c.transformer_d_model);
      case 15: return r.read_u64(c.transformer_num_heads);
      case 16: return r.read_u64(c.transformer_num_layers);
      case 17: return r.read_f64(c.transformer_layer_scale);
      case 18: return r.read_u64(c.transformer_context);
      case 19: return r.read_f32(c.transformer_max_period);
      case 20: return r.read_u64(c.transformer_dim_feedforward);
      case 21: return r.read_bool(c.downsample_channel_wise);
      case 22: return r.read_optional(c.decoder_dimension, u64);
      case 23: return r.read_optional(c.inner_dim, u64);
      // Index 24, gelu. Its value is parsed by detail::read_gelu, and an absent key leaves it
      // nullopt until the speech model resolves it.
      default: return r.read_optional(c.gelu, [&r](transformer::Gelu& g) { return detail::read_gelu(r, g); });
    }
  });
}

// Same field table and callback as the nested reader, applied to a whole JSON text.
std::expected<MimiConfig, json::Error> parse_mimi_config(std::string_view json) {
  return detail::parse_json_text<MimiConfig>(json, read_mimi_config);
}

}  // namespace vtts::mimi
