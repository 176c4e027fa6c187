/*
 * Reads the flow_lm section and the flow type from JSON through JsonReader. read_record is given
 * the kFields table and calls back with the index of each field it meets. The switch maps that
 * index to a member, so the case numbers and the table order must stay in step. A flow type is
 * read as an index into kFlowTypeNames and cast to FlowType, so the names must stay in enum value
 * order. The parse_ functions run the same readers over standalone text.
 */
#include "flow_lm/config.hpp"

#include <array>

#include "detail/config_enums.hpp"
#include "detail/json_reader.hpp"

namespace vtts::flow_lm {
namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonReader;
using detail::JsonStatus;

// The position of each name is its FlowType value (Lsd 0, Drifting 1, Pointwise 2); to_string and
// read_flow_type both rely on this.
constexpr std::array<std::string_view, 3> kFlowTypeNames{"lsd", "drifting", "pointwise"};

// The position of each entry is the case number in read_flow_lm_config. The ten Required entries
// are the core dimensions, and they appear first.
constexpr std::array<JsonField, 16> kFields{{
    {"d_model", FieldNeed::Required},
    {"num_heads", FieldNeed::Required},
    {"num_layers", FieldNeed::Required},
    {"dim_feedforward", FieldNeed::Required},
    {"max_period", FieldNeed::Required},
    {"n_bins", FieldNeed::Required},
    {"lut_dim", FieldNeed::Required},
    {"flow_dim", FieldNeed::Required},
    {"flow_depth", FieldNeed::Required},
    {"ldim", FieldNeed::Required},
    {"gelu", FieldNeed::Optional},
    {"time_rms_norm", FieldNeed::Defaulted},
    {"flow_type", FieldNeed::Defaulted},
    {"z_dim", FieldNeed::Optional},
    {"attn_dim", FieldNeed::Optional},
    {"num_kv_heads", FieldNeed::Optional},
}};

}  // namespace

// The enum value indexes the names directly, e.g. Pointwise (2) gives "pointwise".
std::string_view to_string(FlowType type) noexcept { return kFlowTypeNames[static_cast<std::size_t>(type)]; }

JsonStatus read_flow_type(JsonReader& r, FlowType& out) {
  auto i = r.read_unit_variant(kFlowTypeNames, "enum FlowType");
  if (!i) return std::unexpected(std::move(i.error()));
  // The returned index is the enum value, e.g. "drifting" gives 1, which is Drifting.
  out = static_cast<FlowType>(*i);
  return {};
}

JsonStatus read_flow_lm_config(JsonReader& r, FlowLMConfig& c) {
  // Used by the three optional u64 fields, z_dim, attn_dim and num_kv_heads.
  auto u64 = [&r](uint64_t& v) { return r.read_u64(v); };
  return r.read_record("struct FlowLMConfig", kFields, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: return r.read_u64(c.d_model);
      case 1: return r.read_u64(c.num_heads);
      case 2: return r.read_u64(c.num_layers);
      case 3: return r.read_u64(c.dim_feedforward);
      case 4: return r.read_f32(c.max_period);
      case 5: return r.read_u64(c.n_bins);
      case 6: return r.read_u64(c.lut_dim);
      case 7: return r.read_u64(c.flow_dim);
      case 8: return r.read_u64(c.flow_depth);
      case 9: return r.read_u64(c.ldim);
      case 10: return r.read_optional(c.gelu, [&r](transformer::Gelu& g) { return detail::read_gelu(r, g); });
      case 11: return detail::read_time_rms_norm(r, c.time_rms_norm);
      case 12: return read_flow_type(r, c.flow_type);
      case 13: return r.read_optional(c.z_dim, u64);
      case 14: return r.read_optional(c.attn_dim, u64);
      // Index 15, the last entry of kFields, is num_kv_heads.
      default: return r.read_optional(c.num_kv_heads, u64);
    }
  });
}

std::expected<FlowLMConfig, json::Error> parse_flow_lm_config(std::string_view json) {
  return detail::parse_json_text<FlowLMConfig>(json, read_flow_lm_config);
}

std::expected<FlowType, json::Error> parse_flow_type(std::string_view json) {
  return detail::parse_json_text<FlowType>(json, read_flow_type);
}

}  // namespace vtts::flow_lm
