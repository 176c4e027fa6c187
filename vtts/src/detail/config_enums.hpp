#pragma once
// In-stream readers of the layer enumerations that config.json carries.
#include "detail/json_reader.hpp"
#include "gelu.hpp"
#include "mlp.hpp"

namespace vtts::detail {

// "tanh" | "erf", or the one-key object form; messages name "enum Gelu".
[[nodiscard]] JsonStatus read_gelu(JsonReader& r, transformer::Gelu& out);
// "rms" | "rms_var", or the one-key object form; messages name "enum TimeRmsNorm".
[[nodiscard]] JsonStatus read_time_rms_norm(JsonReader& r, mlp::TimeRmsNorm& out);

}  // namespace vtts::detail
