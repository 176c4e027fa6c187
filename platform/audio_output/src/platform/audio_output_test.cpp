/*
 * Exercises both outputs: the WAV tests read the written file back with a small chunk walker and
 * check samples, rate and RIFF sizes, or check that failing writes surface as AudioOutputError;
 * the Pulse test points the client at a missing server.
 */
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

// The samples of a float WAV, walking its chunks; the sizes must agree with the file.
std::vector<float> readWavSamples(const std::filesystem::path& file, std::uint32_t* rate) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Yields 0 for reads past the end, so a truncated file fails the checks instead of reading out
  // of bounds.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  EXPECT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(u32(4), bytes.size() - 8);
  std::vector<float> samples;
  // Chunks start at 12, after "RIFF", its size and the form type; each step skips an 8-byte chunk
  // header plus the size that header states.
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4)) {
    const std::string id(bytes.data() + at, 4);
    if (id == "fmt ") {
      std::uint16_t format;
      // The fmt body starts with the 2-byte format tag and the 2-byte channel count, so the sample
      // rate sits 12 bytes into the chunk.
      std::memcpy(&format, bytes.data() + at + 8, 2);
      EXPECT_EQ(format, 3);  // IEEE float
      *rate = u32(at + 12);
    } else if (id == "data") {
      const std::uint32_t dataBytes = u32(at + 4);
      EXPECT_EQ(dataBytes, bytes.size() - at - 8);  // the data chunk ends the file
      samples.resize(dataBytes / 4);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
      break;
    }
  }
  return samples;
}

TEST(WavFileOutput, WritesPlayedBuffersInOrderAndDropsStoppedOnes) {
  const velmur::testing::TempDir dir("wav-out");
  const auto file = dir / "out.wav";
  {
    // The inner scope destroys the output, closing the file, before it is read back.
    auto out = makeWavFileOutput(file, 24000);
    out->start();
    out->schedule({1, 2});  // stopped: queued until play
    out->play();
    // Written at once, since the output is playing.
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

TEST(WavFileOutput, AFailedWriteThrowsInsteadOfPassingSilently) {
  // /dev/full opens normally but every write to it fails, so the header write in start must throw,
  // and its message must name the file.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto out = makeWavFileOutput("/dev/full", 24000);
  try {
    out->start();
    FAIL() << "the header's write to a full device passed as written";
  } catch (const AudioOutputError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
  EXPECT_THROW(makeWavFileOutput("/nonexistent-folder/out.wav", 24000)->start(), AudioOutputError);
}

TEST(PulseOutput, StartWithoutASoundServerThrows) {
  // PULSE_SERVER points the client at a socket that does not exist, so pa_simple_new fails.
  const velmur::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/velmur-test-socket");
  auto out = makePulseOutput("velmur-test", 24000);
  EXPECT_THROW(out->start(), AudioOutputError);
}

}  // namespace
}  // namespace platform::audio
