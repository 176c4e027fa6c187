/*
 * Pins the graph package names and the codec's state contract: each name carries the window size
 * it is given, and state_spec must list thirteen states in a fixed order with fixed shapes, where
 * only the key/value entries depend on n.
 */
#include <gtest/gtest.h>

#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"

namespace vtts_coreml::velmur {
namespace {

TEST(GraphNames, PackageNamesCarryRingAndRowsOrTheWholeWindow) {
  EXPECT_EQ(flow_lm::package_name(64, 1), "flow-c64-t1");
  EXPECT_EQ(flow_lm::package_name(1000, 25), "flow-c1000-t25");
  EXPECT_EQ(mimi::package_name(100), "mimi-c116");
  // package_name adds the frame's 16 positions and accepts a window of 0, even though build
  // refuses n = 16.
  EXPECT_EQ(mimi::package_name(0), "mimi-c16");
}

TEST(GraphNames, CodecStatesInContractOrder) {
  struct Want {
    const char* name;
    std::vector<std::size_t> shape;
  };
  const Want want[] = {
      {"up_partial", {1, 512, 16}}, {"c0_prev", {1, 512, 6}},    {"t2_partial", {1, 256, 6}},
      {"r3_prev", {1, 256, 2}},     {"t5_partial", {1, 128, 5}}, {"r6_prev", {1, 128, 2}},
      {"t8_partial", {1, 64, 4}},   {"r9_prev", {1, 64, 2}},     {"c11_prev", {1, 64, 2}},
      {"k0", {1, 8, 116, 64}},      {"v0", {1, 8, 116, 64}},     {"k1", {1, 8, 116, 64}},
      {"v1", {1, 8, 116, 64}},
  };
  // 116 is the window of mimi-c116: 100 earlier positions plus the frame's 16.
  const std::vector<mimi::StateSpec> states = mimi::state_spec(116);
  ASSERT_EQ(states.size(), std::size(want));
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(states[i].name, want[i].name);
    EXPECT_EQ(states[i].shape, want[i].shape);
  }
  // Only the key/value window follows n.
  EXPECT_EQ(mimi::state_spec(17)[12].shape, (std::vector<std::size_t>{1, 8, 17, 64}));
  EXPECT_EQ(mimi::state_spec(17)[0].shape, (std::vector<std::size_t>{1, 512, 16}));
}

}  // namespace
}  // namespace vtts_coreml::velmur
