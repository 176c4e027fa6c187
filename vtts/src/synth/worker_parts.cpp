/*
 * Implements the latency-compensated post chain and two checks on decoded audio: taking batch
 * entry 0 as a flat sample vector, and reporting the generation frame of the first non-finite
 * sample.
 */
#include "synth/worker_parts.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "float_text.hpp"

namespace vtts::synth {

// The whole buffer goes through the chain before the leading samples are cut. With latency 72 and
// 30-sample pieces, the first two calls empty their buffers and the third keeps 18.
void CompensatedChain::process(Pcm& samples) {
  chain_.process(std::span<float>(samples));
  const std::size_t d = std::min(samples.size(), to_drop_);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(d));
  to_drop_ -= d;
}

// to_drop_ equals latency_ only when no decoded sample was processed, which includes a zero
// latency. Otherwise the zeros push out the held samples; for example, after 50 input samples
// to_drop_ is 22, and 72 − 22 = 50 come back.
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

Result<void> check_finite_audio(const Pcm& samples, std::size_t first_frame, std::size_t frames) {
  const auto bad = base::first_non_finite(samples);
  if (!bad) return {};
  // With 1920 samples over 2 frames, per_frame is 960, so a bad sample at index 1000 names
  // first_frame + 1. With no frames, or fewer samples than frames, it names first_frame.
  const std::size_t per_frame = frames > 0 && samples.size() >= frames ? samples.size() / frames : samples.size();
  const std::size_t frame = first_frame + (per_frame > 0 ? *bad / per_frame : 0);
  return std::unexpected(Error::invalid_data(
      fmt::format("the model produced non-finite audio at frame {} (a sample of {}); its weights or the voice hold NaN "
                  "or infinite values",
                  frame, float_text(samples[*bad]))));
}

}  // namespace vtts::synth
