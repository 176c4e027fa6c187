#include "platform/audio_output.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace platform::audio {
namespace {

std::vector<float> readWavSamples(const std::filesystem::path& file, std::uint32_t* rate) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  std::uint16_t format;
  std::uint32_t dataBytes;
  std::memcpy(&format, bytes.data() + 20, 2);
  std::memcpy(rate, bytes.data() + 24, 4);
  std::memcpy(&dataBytes, bytes.data() + 40, 4);
  EXPECT_EQ(format, 3);  // IEEE float
  EXPECT_EQ(dataBytes, bytes.size() - 44);
  std::vector<float> samples(dataBytes / 4);
  std::memcpy(samples.data(), bytes.data() + 44, dataBytes);
  return samples;
}

TEST(WavFileOutput, WritesPlayedBuffersInOrderAndDropsStoppedOnes) {
  const velmur::testing::TempDir dir("wav-out");
  const auto file = dir / "out.wav";
  {
    auto out = makeWavFileOutput(file, 24000);
    out->start();
    out->schedule({1, 2});  // stopped: queued until play
    out->play();
    out->schedule({3});
    out->stop();
    out->schedule({9, 9});  // queued while stopped...
    out->stop();            // ...and dropped by the next stop
    out->play();
    out->schedule({4, 5});
  }
  std::uint32_t rate = 0;
  EXPECT_EQ(readWavSamples(file, &rate), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rate, 24000u);
}

TEST(PulseOutput, StartWithoutASoundServerThrows) {
  const velmur::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/velmur-test-socket");
  auto out = makePulseOutput("velmur-test", 24000);
  EXPECT_THROW(out->start(), AudioOutputError);
}

}  // namespace
}  // namespace platform::audio
