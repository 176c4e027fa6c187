#pragma once
// The flow model's Core ML graphs: the step graph (one row per prediction)
// and the prefill graph (prefill_len rows), both over a key/value ring of ctx
// positions. The export side writes them and the driver opens them by name.
//
// One prediction runs the transformer backbone over the new rows against the
// ring, reads the end-of-speech logit of the last row and takes exactly one
// flow step of the latent head from the noise (time 0) to the latent (time 1).
// Everything is float16. Queries and keys use the half-split rotary layout
// (pair j = components j and half + j): the projection's query and key rows
// are permuted at build time from the checkpoint's interleaved pairs, so the
// keys handed back for the ring are already in that layout and rotated.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mil/builder.hpp"
#include "velmur/driver/config.hpp"
#include "weights/weights.hpp"

namespace vtts_coreml::velmur::flow_lm {

// "flow-c{ctx}-t{rows}": the package is this name plus ".mlpackage".
[[nodiscard]] std::string package_name(std::size_t ctx, std::size_t rows);

// The graph for a ring of `ctx` positions and `rows` new rows per prediction,
// reading the config's d, heads, layers, ff, ldim, flow_d and flow_blocks.
// `rms_var` picks the time-embedding norm: unbiased variance instead of the
// mean of squares. The first tensor `weights` lacks ends the build with
// "missing tensor {name}"; sizes the graph cannot be built from are refused.
[[nodiscard]] std::expected<mil::Finished, std::string> build(const Weights& weights,
                                                              const driver::DriverConfig& config, std::size_t ctx,
                                                              std::size_t rows, bool rms_var);

// The rows of a fused [3·d, width] query/key/value projection with the query
// and key rows of each head reordered so that pair j of the half-split layout
// holds the checkpoint's components 2j and 2j + 1; value rows unchanged.
[[nodiscard]] std::vector<float> permute_qk_rows(std::span<const float> weight, std::size_t d, std::size_t heads,
                                                 std::size_t width);

// One time embedder of the flow head at time tau, on the host in f32.
[[nodiscard]] std::expected<std::vector<float>, std::string> time_embed(const Weights& weights, std::size_t j,
                                                                        float tau, bool rms_var);

}  // namespace vtts_coreml::velmur::flow_lm
