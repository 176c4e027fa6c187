#pragma once
// The flow model's Core ML graphs: the step graph (one row per prediction)
// and the prefill graph (prefill_len rows), both over a key/value ring of ctx
// positions. The export side writes them and the driver opens them by name.
#include <cstddef>
#include <string>

namespace vtts_coreml::velmur::flow_lm {

// "flow-c{ctx}-t{rows}": the package is this name plus ".mlpackage".
[[nodiscard]] std::string package_name(std::size_t ctx, std::size_t rows);

}  // namespace vtts_coreml::velmur::flow_lm
