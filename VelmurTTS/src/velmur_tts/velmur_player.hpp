#pragma once
// Plays engine audio (24000 Hz mono float) straight to the default output,
// without the system's speech service: chunks are scheduled back to back, one
// by one or from a sample stream.
#include <future>
#include <memory>
#include <span>
#include <stop_token>

#include "platform/audio_output.hpp"
#include "velmur_tts/sample_stream.hpp"

namespace velmur_tts {

class VelmurPlayer {
 public:
  // The sound server's default output. configureSession has no effect here.
  // Throws platform::audio::AudioOutputError when the output cannot start.
  explicit VelmurPlayer(bool configureSession = true);
  // Plays through the given output (a file, in tests).
  VelmurPlayer(bool configureSession, std::unique_ptr<platform::audio::AudioOutput> output);
  ~VelmurPlayer();
  VelmurPlayer(const VelmurPlayer&) = delete;
  VelmurPlayer& operator=(const VelmurPlayer&) = delete;

  // Schedules one chunk after those already scheduled; an empty one, or one of
  // more than 2^32 - 1 frames, is dropped.
  void enqueue(std::span<const float> samples);

  // Schedules every chunk of the stream as it arrives; the future completes
  // when the stream ends (possibly before the last chunk has been heard) and
  // carries the stream's error, if any (scheduled audio keeps playing).
  // The player must outlive the returned future.
  std::future<void> play(SampleStream stream, std::stop_token stop = {});

  // Silences at once, dropping every scheduled chunk; later chunks play.
  void stop();

 private:
  std::unique_ptr<platform::audio::AudioOutput> output_;
};

}  // namespace velmur_tts
