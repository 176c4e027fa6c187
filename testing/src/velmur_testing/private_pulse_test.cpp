#include "velmur_testing/private_pulse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PrivatePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"pulseaudio", "pactl"}) {
      if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }

  TempDir dir_{"velmur-pulse-test"};
  fs::path runtime_ = dir_ / "run";
};

TEST_F(PrivatePulseTest, ServesItsNullSinkAsTheDefaultAtTheGivenFormat) {
  auto pulse = PrivatePulse::start(
      {.runtime_dir = runtime_, .sink_name = "capture", .sample_rate_hz = 24000, .channel_count = 1});
  // Installed but not starting is the machine's fault to show, not to skip.
  ASSERT_TRUE(pulse) << pulse.error();
  EXPECT_EQ(pulse->monitor_source(), "capture.monitor");

  // A client that knows only the address sees the sink.
  const std::vector<std::string> env = {"PULSE_SERVER=" + PrivatePulse::server_address(runtime_),
                                        "HOME=" + dir_.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const auto& [argv, want] : {std::pair<std::vector<std::string>, std::string>{{"pactl", "info"},
                                                                                    "Default Sink: capture"},
                                   {{"pactl", "list", "short", "sinks"}, "1ch 24000Hz"}}) {
    SCOPED_TRACE(argv.back());
    const auto status = run_child(argv, {.environment = env, .stdout_path = dir_ / "out", .stderr_path = dir_ / "err"});
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(*status, 0) << read(dir_ / "err");
    EXPECT_NE(read(dir_ / "out").find(want), std::string::npos) << read(dir_ / "out");
  }
}

}  // namespace
}  // namespace velmur::testing
