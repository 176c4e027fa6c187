#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/audio_output.hpp"
#include "platform/wav.hpp"

namespace platform::audio {
namespace {

// Plays instantly: a buffer reaches the file the moment it is scheduled while
// playing, and waits in the queue while stopped. The file is written with the
// project's WAV writer: every write checked, nothing past the format's limit.
class WavFileOutput final : public AudioOutput {
 public:
  WavFileOutput(std::filesystem::path file, int sampleRateHz)
      : file_(std::move(file)), sampleRateHz_(sampleRateHz) {}

  ~WavFileOutput() override {
    if (out_) std::fclose(out_);
  }

  void start() override {
    std::lock_guard lock(mutex_);
    if (sampleRateHz_ <= 0) throw AudioOutputError(fmt::format("{}: sample rate {} Hz", file_.string(), sampleRateHz_));
    out_ = std::fopen(file_.c_str(), "wb");
    if (!out_) throw AudioOutputError(fmt::format("cannot create {}: {}", file_.string(), std::strerror(errno)));
    auto writer = wav::StreamWriter::start(out_, static_cast<std::uint32_t>(sampleRateHz_));
    if (!writer) fail(writer.error().to_string());
    writer_.emplace(*writer);
    if (auto done = writer_->finish(); !done) fail(done.error().to_string());
  }

  void play() override {
    std::lock_guard lock(mutex_);
    playing_ = true;
    while (!queued_.empty()) {
      write(queued_.front());
      queued_.pop_front();
    }
  }

  void schedule(std::vector<float> samples) override {
    std::lock_guard lock(mutex_);
    if (playing_) {
      write(samples);
    } else {
      queued_.push_back(std::move(samples));
    }
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    playing_ = false;
    queued_.clear();
  }

 private:
  // The header is rewritten after each buffer, so the file is a whole WAV at
  // any moment.
  void write(std::span<const float> samples) {
    if (failed_) throw AudioOutputError(fmt::format("{}: an earlier write failed", file_.string()));
    if (!writer_) return;
    if (auto appended = writer_->append(samples); !appended) fail(appended.error().to_string());
    if (auto done = writer_->finish(); !done) fail(done.error().to_string());
  }

  // A file whose write failed has an unknown end: nothing more goes into it.
  [[noreturn]] void fail(const std::string& message) {
    failed_ = true;
    throw AudioOutputError(fmt::format("{}: {}", file_.string(), message));
  }

  std::mutex mutex_;
  std::filesystem::path file_;
  int sampleRateHz_;
  std::FILE* out_ = nullptr;
  std::optional<wav::StreamWriter> writer_;
  bool failed_ = false;
  bool playing_ = false;
  std::deque<std::vector<float>> queued_;
};

}  // namespace

std::unique_ptr<AudioOutput> makeWavFileOutput(std::filesystem::path file, int sampleRateHz) {
  return std::make_unique<WavFileOutput>(std::move(file), sampleRateHz);
}

}  // namespace platform::audio
