#pragma once
// Applies a request's rate (tempo without pitch), pitch (without tempo) and
// volume to the engine's audio as it streams, through one sonic stream at
// 24000 Hz mono. One processor per request, used by one thread at a time.
#include <span>
#include <vector>

struct sonicStreamStruct;

namespace speech_core {

class SpeechProcessor {
 public:
  // Throws RequestError::modelUnavailable when the stream cannot be created.
  // Factors are limited to rate 0.5...3, pitch 0.5...2, volume 0...1; NaN takes
  // the upper bound. A volume of exactly 0 mutes: silence of the right length.
  SpeechProcessor(float rate, float pitch, float volume);
  ~SpeechProcessor();
  SpeechProcessor(const SpeechProcessor&) = delete;
  SpeechProcessor& operator=(const SpeechProcessor&) = delete;

  // The processed samples available so far (possibly none, possibly some from
  // earlier chunks).
  std::vector<float> process(std::span<const float> samples);
  // Flushes what the library still holds; nothing is written afterwards.
  std::vector<float> finish();

 private:
  std::vector<float> drain();

  struct ::sonicStreamStruct* stream_;
  bool muted_;
};

}  // namespace speech_core
