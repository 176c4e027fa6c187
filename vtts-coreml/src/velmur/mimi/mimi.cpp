#include "velmur/mimi/mimi.hpp"

#include <fmt/format.h>

namespace vtts_coreml::velmur::mimi {

namespace {

// The current frame's positions in the key/value window.
constexpr std::size_t kFramePositions = 16;

struct ConvState {
  const char* name;
  std::size_t channels;
  std::size_t length;
};

// Overlap tails of the transposed convolutions and left contexts of the
// convolutions, in decoder order.
constexpr ConvState kConvStates[] = {
    {"up_partial", 512, 16}, {"c0_prev", 512, 6}, {"t2_partial", 256, 6}, {"r3_prev", 256, 2},
    {"t5_partial", 128, 5},  {"r6_prev", 128, 2}, {"t8_partial", 64, 4},  {"r9_prev", 64, 2},
    {"c11_prev", 64, 2},
};

constexpr std::size_t kLayers = 2;
constexpr std::size_t kHeads = 8;
constexpr std::size_t kHeadWidth = 64;

}  // namespace

std::string package_name(std::size_t window) { return fmt::format("mimi-c{}", window + kFramePositions); }

std::vector<StateSpec> state_spec(std::size_t n) {
  std::vector<StateSpec> states;
  for (const ConvState& c : kConvStates) states.push_back({c.name, {1, c.channels, c.length}});
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    states.push_back({fmt::format("k{}", layer), {1, kHeads, n, kHeadWidth}});
    states.push_back({fmt::format("v{}", layer), {1, kHeads, n, kHeadWidth}});
  }
  return states;
}

}  // namespace vtts_coreml::velmur::mimi
