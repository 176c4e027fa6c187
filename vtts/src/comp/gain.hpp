#pragma once
// Configuration of the plain gain stage.

namespace vtts::comp::gain {

struct GainConfig {
  float gain_db = 0.0f;  // positive amplifies, negative attenuates

  bool operator==(const GainConfig&) const = default;
};

}  // namespace vtts::comp::gain

namespace vtts::comp {
using gain::GainConfig;
}  // namespace vtts::comp
