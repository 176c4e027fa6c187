#pragma once
// One source of 32-bit float samples feeding an output device. Buffers play
// in the order scheduled, each immediately after the previous one. stop()
// drops every scheduled buffer and silences at once; scheduling goes on
// queueing but nothing plays until play(). All operations are thread-safe.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::audio {

class AudioOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // Opens the device; throws AudioOutputError. Created outputs are stopped.
  virtual void start() = 0;
  virtual void play() = 0;
  virtual void schedule(std::vector<float> samples) = 0;
  virtual void stop() = 0;
};

// The sound server's default sink (libpulse-simple), mono at sampleRateHz.
std::unique_ptr<AudioOutput> makePulseOutput(std::string applicationName, int sampleRateHz);

// A mono 32-bit float WAV file that receives every buffer as it plays; the
// header is kept valid after each write. A failed write, or audio past the
// format's 4 GiB, throws AudioOutputError from the call that wrote it
// (start, play or schedule), and the file takes nothing more.
std::unique_ptr<AudioOutput> makeWavFileOutput(std::filesystem::path file, int sampleRateHz);

}  // namespace platform::audio
