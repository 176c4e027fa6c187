#pragma once
// A voice as the Core ML driver takes it: conditioning rows run through the
// flow model once per voice change, and optionally a conditioning vector of
// its own that replaces the bundle's in every generated frame.
#include <cstddef>
#include <optional>
#include <vector>

namespace vtts_coreml::velmur::driver {

struct Voice {
  std::vector<float> emb;                       // positions rows of d values, row-major
  std::optional<std::vector<float>> conditions;  // d values when present
  std::size_t positions = 0;                    // rows of emb
};

}  // namespace vtts_coreml::velmur::driver
