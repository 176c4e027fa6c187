#include "velmur/flow_lm/flow_lm.hpp"

#include <fmt/format.h>

namespace vtts_coreml::velmur::flow_lm {

std::string package_name(std::size_t ctx, std::size_t rows) { return fmt::format("flow-c{}-t{}", ctx, rows); }

}  // namespace vtts_coreml::velmur::flow_lm
