#include "synth/worker_parts.hpp"

#include <algorithm>
#include <span>

namespace vtts::synth {

void CompensatedChain::process(Pcm& samples) {
  chain_.process(std::span<float>(samples));
  const std::size_t d = std::min(samples.size(), to_drop_);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(d));
  to_drop_ -= d;
}

std::optional<Pcm> CompensatedChain::flush() {
  if (latency_ <= to_drop_) return std::nullopt;
  Pcm tail(latency_, 0.0f);
  chain_.process(std::span<float>(tail));
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(to_drop_));
  to_drop_ = 0;
  return tail;
}

tensor::Result<Pcm> first_entry_samples(const tensor::Tensor& pcm) {
  TENSOR_TRY(tensor::Tensor entry, pcm.narrow(0, 0, 1));
  return entry.to_vec();
}

}  // namespace vtts::synth
