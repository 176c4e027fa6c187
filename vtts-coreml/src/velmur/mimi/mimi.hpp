#pragma once
// The streaming codec decoder's Core ML graph: one latent frame in, 1,920
// samples out per prediction. Every piece of streaming state is an input and
// comes back as the output of the same name plus "_out", which the caller
// feeds back for the next frame.
#include <cstddef>
#include <string>
#include <vector>

namespace vtts_coreml::velmur::mimi {

// One streaming state of the codec graph.
struct StateSpec {
  std::string name;
  std::vector<std::size_t> shape;
};

// "mimi-c{window + 16}": the key/value window holds the current frame's 16
// positions besides `window` earlier ones.
[[nodiscard]] std::string package_name(std::size_t window);

// The codec graph's states for a key/value window of n positions (n > 16), in
// the order the graph declares them as inputs and returns them as outputs:
// the convolution tails and left contexts, then keys and values of the two
// transformer layers.
[[nodiscard]] std::vector<StateSpec> state_spec(std::size_t n);

}  // namespace vtts_coreml::velmur::mimi
