#include "speech_core/speech_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <sonic.h>

#include "speech_core/audio_pipe.hpp"
#include "speech_core/request_error.hpp"

namespace speech_core {
namespace {

float limit(float v, float lo, float hi) {
  if (std::isnan(v)) return hi;
  return std::clamp(v, lo, hi);
}

}  // namespace

SpeechProcessor::SpeechProcessor(float rate, float pitch, float volume)
    : stream_(sonicCreateStream(AudioPipe::sampleRate, 1)), muted_(volume == 0.0f) {
  if (stream_ == nullptr) throw RequestError::modelUnavailable();
  sonicSetSpeed(stream_, limit(rate, 0.5f, 3.0f));
  sonicSetPitch(stream_, limit(pitch, 0.5f, 2.0f));
  // At most 1, then raised to 0 when below: a negative volume gives 0 unmuted.
  const float v = std::isnan(volume) ? 1.0f : std::min(volume, 1.0f);
  sonicSetVolume(stream_, v < 0.0f ? 0.0f : v);
}

SpeechProcessor::~SpeechProcessor() { sonicDestroyStream(stream_); }

std::vector<float> SpeechProcessor::process(std::span<const float> samples) {
  // The library counts samples in an int: hand over longer chunks in pieces.
  constexpr std::size_t kMaxWrite = std::numeric_limits<int>::max();
  for (std::size_t at = 0; at < samples.size(); at += kMaxWrite) {
    const std::size_t n = std::min(kMaxWrite, samples.size() - at);
    // sonic does not write through the pointer; its signature predates const.
    sonicWriteFloatToStream(stream_, const_cast<float*>(samples.data() + at), static_cast<int>(n));
  }
  return drain();
}

std::vector<float> SpeechProcessor::finish() {
  sonicFlushStream(stream_);
  return drain();
}

std::vector<float> SpeechProcessor::drain() {
  const int available = sonicSamplesAvailable(stream_);
  if (available <= 0) return {};
  std::vector<float> out(static_cast<std::size_t>(available), 0.0f);
  const int read = sonicReadFloatFromStream(stream_, out.data(), available);
  out.resize(static_cast<std::size_t>(std::clamp(read, 0, available)));
  if (muted_) std::fill(out.begin(), out.end(), 0.0f);
  return out;
}

}  // namespace speech_core
