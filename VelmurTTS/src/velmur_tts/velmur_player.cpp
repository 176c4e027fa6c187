/*
 * Sends float sample chunks to an audio output. Construction starts and plays the output, enqueue
 * copies each chunk into its own vector and schedules it, play drains a SampleStream through
 * enqueue on an async thread, and stop clears the output and then resumes it.
 */
#include "velmur_tts/velmur_player.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace velmur_tts {

namespace {
constexpr int kSampleRateHz = 24000;
}

VelmurPlayer::VelmurPlayer(bool configureSession)
    : VelmurPlayer(configureSession, platform::audio::makePulseOutput("Velmur", kSampleRateHz)) {}

VelmurPlayer::VelmurPlayer(bool /*configureSession*/,
                           std::unique_ptr<platform::audio::AudioOutput> output)
    : output_(std::move(output)) {
  output_->start();
  output_->play();
}

VelmurPlayer::~VelmurPlayer() { output_->stop(); }

void VelmurPlayer::enqueue(std::span<const float> samples) {
  // Empty chunks never reach schedule, and neither do chunks whose size does not fit a 32-bit
  // count.
  if (samples.empty() || samples.size() > std::numeric_limits<std::uint32_t>::max()) return;
  output_->schedule(std::vector<float>(samples.begin(), samples.end()));
}

std::future<void> VelmurPlayer::play(SampleStream stream, std::stop_token stop) {
  return std::async(std::launch::async, [this, stream = std::move(stream), stop]() mutable {
    while (auto chunk = stream.next(stop)) enqueue(*chunk);
  });
}

void VelmurPlayer::stop() {
  output_->stop();
  // Resuming right after stop is what lets chunks enqueued later still sound.
  output_->play();
}

}  // namespace velmur_tts
