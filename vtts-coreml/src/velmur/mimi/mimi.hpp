#pragma once
// The streaming codec decoder's Core ML graph: one latent frame in, 1,920
// samples out per prediction. Every piece of streaming state is an input and
// comes back as the output of the same name plus "_out", which the caller
// feeds back for the next frame.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mil/builder.hpp"
#include "weights/weights.hpp"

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

// The codec graph for a key/value window of n > 16 positions, float32
// throughout: inputs "latent" [1, 1, 32], "cos" and "sin" [1, 1, 16, 64],
// "mask" [1, 1, 16, n] and the states; outputs "pcm" [1, 1, 1920] and every
// state's new value as "{name}_out". A window of 16 or fewer is refused.
// Tensors are read in decoder order; the
// first one `weights` lacks ends the build with the reader's message. Shapes
// of the stored tensors are taken as stored.
[[nodiscard]] std::expected<mil::Finished, std::string> build(const Weights& weights, std::size_t n);

// A stored tensor as a constant: immediate below 4096 values, else a record
// of the weight file.
[[nodiscard]] std::expected<mil::Var, std::string> w(mil::Builder& b, const Weights& weights, std::string_view name);

// Streaming convolution of stride 1 with c = K - 1 columns of left context:
// (output [1, C_out, T], new context [1, C_in, c]).
[[nodiscard]] std::pair<mil::Var, mil::Var> sconv(mil::Builder& b, const mil::Var& input, const mil::Var& state,
                                                  const mil::Var& weight, const mil::Var& bias, std::size_t c_in,
                                                  std::size_t c_out, std::size_t t, std::size_t k, std::size_t c);

// Streaming transposed convolution: the previous overlap tail is added to the
// head of this frame's output; the new tail holds the last K - S columns
// without the bias, which this frame's output already carries.
[[nodiscard]] std::pair<mil::Var, mil::Var> sconvtr(mil::Builder& b, const mil::Var& input, const mil::Var& state,
                                                    const mil::Var& weight, const std::optional<mil::Var>& bias,
                                                    std::size_t c_out, std::size_t t, std::size_t s, std::size_t k,
                                                    std::size_t groups);

// Residual block j of the decoder: input + conv1x1(ELU(sconv(ELU(input)))).
[[nodiscard]] std::expected<std::pair<mil::Var, mil::Var>, std::string> resblock(
    mil::Builder& b, const Weights& weights, std::size_t j, const mil::Var& input, const mil::Var& state,
    std::size_t channels, std::size_t hidden, std::size_t t);

// Rotary embedding of neighbouring pairs (2k, 2k + 1) of x [1, 8, 16, 64].
[[nodiscard]] mil::Var rope(mil::Builder& b, const mil::Var& x, const mil::Var& cos, const mil::Var& sin);

}  // namespace vtts_coreml::velmur::mimi
