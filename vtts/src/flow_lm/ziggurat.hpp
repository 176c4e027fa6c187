#pragma once
// Standard normal values by the 256-layer ziggurat method of Marsaglia and
// Tsang, in f64, drawing from a ChaCha12 keystream. One 64-bit draw in the
// common case; the sequence for a given generator state is fixed to the bit.
#include <array>

#include "flow_lm/chacha.hpp"

namespace vtts::flow_lm {

struct ZigguratTables {
  std::array<double, 257> x;  // layer edges, x[1] = R (the tail start), x[256] = 0
  std::array<double, 257> f;  // exp(-x^2 / 2) at each edge
};

// Built once: the published edges and densities.
const ZigguratTables& ziggurat_tables();

double standard_normal(ChaCha12& gen) noexcept;

}  // namespace vtts::flow_lm
