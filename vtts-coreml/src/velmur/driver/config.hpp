#pragma once
// The Core ML driver's configuration, filled from a model folder's
// bundle.json. The graph builders read the model dimensions from it; the
// driver reads the rest.
#include <cstddef>
#include <cstdint>

namespace vtts_coreml::velmur::driver {

struct DriverConfig {
  std::size_t d = 0;            // model width
  std::size_t heads = 0;        // attention heads; head width d / heads
  std::size_t layers = 0;       // transformer layers
  std::size_t ff = 0;           // feed-forward width (graphs only)
  std::size_t ldim = 0;         // latent frame width
  std::size_t flow_d = 0;       // flow-head width (graphs only)
  std::size_t flow_blocks = 0;  // flow-head residual blocks (graphs only)
  std::size_t ctx = 0;          // key/value ring positions
  std::size_t prefill_len = 0;  // rows of the prefill graph
  std::size_t mimi_window = 0;  // codec attention window
  std::size_t max_frames = 0;   // latent frames per chunk at most
  std::uint64_t seed = 0;
  float eos_threshold = 0.0f;
  float temperature = 0.0f;
  bool accelerate = false;  // flow graphs on CPU and Neural Engine
};

}  // namespace vtts_coreml::velmur::driver
