#include "velmur_testing/private_pulse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmur_testing/scoped_env.hpp"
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

  // Shows whether a client that knows only the server's address sees its sink.
  void expectClientSeesTheSink(const fs::path& runtime) {
    const std::vector<std::string> env = {"PULSE_SERVER=" + PrivatePulse::server_address(runtime),
                                          "HOME=" + dir_.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    const auto status =
        run_child({"pactl", "info"}, {.environment = env, .stdout_path = dir_ / "out", .stderr_path = dir_ / "err"});
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(*status, 0) << read(dir_ / "err");
    EXPECT_NE(read(dir_ / "out").find("Default Sink: capture"), std::string::npos) << read(dir_ / "out");
  }

  TempDir dir_{"velmur-pulse-test", SocketRoom{4 + kPulseSocketRoom}};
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

// A socket's path holds at most 107 bytes: a runtime folder made for sockets
// goes elsewhere when TMPDIR leaves no room for the server's.
TEST_F(PrivatePulseTest, ServesWhenTheTemporaryFolderIsLong) {
  const fs::path tmp = dir_.make_dir(std::string(100, 't'));
  const ScopedEnv tmpdir("TMPDIR", tmp);
  const TempDir runtime("velmur-pulse-run", SocketRoom{kPulseSocketRoom});
  auto pulse = PrivatePulse::start({.runtime_dir = runtime.path(), .sink_name = "capture"});
  ASSERT_TRUE(pulse) << pulse.error();
  expectClientSeesTheSink(runtime.path());
}

// A desktop's own PulseAudio holds org.PulseAudio1 on the session bus that
// the environment names; a server that joined that bus would find its name
// taken and exit. Whether the bus comes in this process's environment or in
// the one given, the private server keeps off it.
TEST_F(PrivatePulseTest, ServesBesideAnotherServerOnTheSessionBus) {
  for (const char* program : {"dbus-daemon", "dbus-send"}) {
    if (!find_program(program)) GTEST_SKIP() << program << " is not installed (package dbus)";
  }
  auto bus = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                 {.stderr_path = dir_ / "bus.log", .is_stdout_piped = true});
  ASSERT_TRUE(bus) << bus.error();
  const auto address = bus->read_line();
  ASSERT_TRUE(address && !address->empty()) << read(dir_ / "bus.log");
  const std::string bus_entry = "DBUS_SESSION_BUS_ADDRESS=" + *address;

  const fs::path desktop_runtime = dir_.make_dir("desktop");
  fs::permissions(desktop_runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> desktop_env = {bus_entry, "XDG_RUNTIME_DIR=" + desktop_runtime.string(),
                                                "HOME=" + dir_.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  auto desktop = ChildProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                      "--log-target=stderr", "-L", "module-null-sink"},
                                     {.environment = desktop_env, .stderr_path = dir_ / "desktop.log"});
  ASSERT_TRUE(desktop) << desktop.error();
  // The desktop's server takes its name once its modules are loaded.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    const auto status = run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                   "string:org.PulseAudio1"},
                                  {.environment = desktop_env, .stdout_path = dir_ / "owner"});
    ASSERT_TRUE(status) << status.error();
    if (read(dir_ / "owner").find("boolean true") != std::string::npos) break;
    ASSERT_FALSE(desktop->poll()) << "the desktop's server exited: " << read(dir_ / "desktop.log");
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the desktop's server never took its name";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<std::string> given = {bus_entry, "HOME=" + dir_.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  const ScopedEnv inherited("DBUS_SESSION_BUS_ADDRESS", *address);
  for (const auto& [what, environment] : {std::pair<std::string, std::optional<std::vector<std::string>>>{
                                              "this process's environment", std::nullopt},
                                          {"the environment given", given}}) {
    SCOPED_TRACE(what);
    auto pulse = PrivatePulse::start({.runtime_dir = runtime_, .sink_name = "capture", .environment = environment});
    ASSERT_TRUE(pulse) << pulse.error();
    expectClientSeesTheSink(runtime_);
  }
  EXPECT_FALSE(desktop->poll()) << read(dir_ / "desktop.log");
}

// The server would bind a name cut short that nobody finds, and the start
// wait a minute for it: a path that does not fit is refused at once.
TEST(PrivatePulse, RefusesARuntimeFolderTooLongForItsSocket) {
  const fs::path runtime = fs::path("/tmp") / std::string(100, 'r');
  const auto pulse = PrivatePulse::start({.runtime_dir = runtime, .sink_name = "capture"});
  ASSERT_FALSE(pulse);
  EXPECT_NE(pulse.error().find("socket " + (runtime / "pulse/native").string() + " is 118 bytes long"),
            std::string::npos)
      << pulse.error();
}

}  // namespace
}  // namespace velmur::testing
