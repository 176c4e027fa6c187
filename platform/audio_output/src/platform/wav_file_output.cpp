#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio_output.hpp"

namespace platform::audio {
namespace {

static_assert(std::endian::native == std::endian::little, "WAV fields are written as stored");

// Plays instantly: a buffer reaches the file the moment it is scheduled while
// playing, and waits in the queue while stopped.
class WavFileOutput final : public AudioOutput {
 public:
  WavFileOutput(std::filesystem::path file, int sampleRateHz)
      : file_(std::move(file)), sampleRateHz_(sampleRateHz) {}

  void start() override {
    std::lock_guard lock(mutex_);
    out_.open(file_, std::ios::binary | std::ios::trunc);
    if (!out_) throw AudioOutputError(fmt::format("cannot create {}", file_.string()));
    writeHeader();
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
  void write(const std::vector<float>& samples) {
    if (!out_.is_open()) return;
    out_.seekp(0, std::ios::end);
    out_.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    dataBytes_ += samples.size() * sizeof(float);
    writeHeader();
  }

  void writeHeader() {
    // RIFF sizes are 32-bit: a file past 4 GiB keeps the largest value.
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes_, 0xFFFFFFFFu - 36));
    const std::uint32_t riff = 36 + data;
    const std::uint16_t format = 3, channels = 1, bits = 32, align = 4;
    const std::uint32_t rate = static_cast<std::uint32_t>(sampleRateHz_), fmtSize = 16;
    const std::uint32_t byteRate = rate * align;
    char header[44];
    char* p = header;
    auto put = [&p](const void* v, std::size_t n) {
      std::memcpy(p, v, n);
      p += n;
    };
    put("RIFF", 4), put(&riff, 4), put("WAVE", 4), put("fmt ", 4), put(&fmtSize, 4);
    put(&format, 2), put(&channels, 2), put(&rate, 4), put(&byteRate, 4), put(&align, 2);
    put(&bits, 2), put("data", 4), put(&data, 4);
    out_.seekp(0);
    out_.write(header, sizeof header);
    out_.flush();
  }

  std::mutex mutex_;
  std::filesystem::path file_;
  int sampleRateHz_;
  std::ofstream out_;
  std::uint64_t dataBytes_ = 0;
  bool playing_ = false;
  std::deque<std::vector<float>> queued_;
};

}  // namespace

std::unique_ptr<AudioOutput> makeWavFileOutput(std::filesystem::path file, int sampleRateHz) {
  return std::make_unique<WavFileOutput>(std::move(file), sampleRateHz);
}

}  // namespace platform::audio
