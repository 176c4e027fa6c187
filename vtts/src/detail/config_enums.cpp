/*
 * Reads the Gelu and TimeRmsNorm enumerations from a JSON stream. Each reader lists the enum's
 * names as to_string spells them, lets read_unit_variant match the text to an index into that
 * list, and maps the matched name back to the value.
 */
#include "detail/config_enums.hpp"

#include <array>

namespace vtts::detail {

JsonStatus read_gelu(JsonReader& r, transformer::Gelu& out) {
  using transformer::Gelu;
  const std::array<std::string_view, 2> names{to_string(Gelu::Tanh), to_string(Gelu::Erf)};
  auto i = r.read_unit_variant(names, "enum Gelu");
  if (!i) return std::unexpected(std::move(i.error()));
  out = *transformer::gelu_from_name(names[*i]);
  return {};
}

JsonStatus read_time_rms_norm(JsonReader& r, mlp::TimeRmsNorm& out) {
  using mlp::TimeRmsNorm;
  const std::array<std::string_view, 2> names{to_string(TimeRmsNorm::Rms), to_string(TimeRmsNorm::RmsVar)};
  auto i = r.read_unit_variant(names, "enum TimeRmsNorm");
  if (!i) return std::unexpected(std::move(i.error()));
  out = *mlp::time_rms_norm_from_name(names[*i]);
  return {};
}

}  // namespace vtts::detail
