// The installed module under the real speech-dispatcher daemon. Each test gets
// a private PulseAudio server whose null sink is recorded through its monitor
// (the daemon plays a module's audio only through PulseAudio), and a private
// daemon whose only output is the module as installed into a staging folder,
// with the generated test model folder, its voice under every name of the
// installed voice catalogue, as the shared voice folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libspeechd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voice_catalog/voice_catalog.hpp"
#include "vtts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kStaging = VELMUR_STAGING;

fs::path staged(const fs::path& installed) { return kStaging / installed.relative_path(); }

std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string tail(const std::string& text, std::size_t n = 600) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// A child process that the test owns: stopped (by its id) when released.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool isStarted() const { return pid_ > 0; }

  // The exit status once it has exited by itself within the time, else nothing.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait(5s) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Samples of a recording that are not exact zeros: the model's audio has none
// to speak of, while the sink adds zeros wherever nothing is playing.
std::size_t soundingSamples(const fs::path& raw) {
  const std::string bytes = readFile(raw);
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) n += (bytes[i] != 0 || bytes[i + 1] != 0);
  return n;
}

// How many samples the engine makes of each text, spoken one request at a
// time as the module hands them on: the length the daemon must play.
std::size_t engineSamples(const fs::path& models, const std::string& voice, const std::vector<std::string>& texts) {
  VttsHandle* handle = vtts_new(models.c_str(), 2, "en");
  EXPECT_NE(handle, nullptr) << vtts_last_error(nullptr);
  if (!handle) return 0;
  EXPECT_TRUE(vtts_set_voice(handle, voice.c_str())) << voice;
  std::size_t total = 0;
  for (const auto& text : texts) {
    VttsStats stats{};
    EXPECT_TRUE(vtts_speak(
        handle, text.c_str(), [](const float*, std::size_t, void*) { return true; }, nullptr, &stats))
        << vtts_last_error(handle);
    total += stats.samples;
  }
  vtts_free(handle);
  return total;
}

class SpeechdDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"speech-dispatcher", "spd-say", "pactl", "parec"}) {
      if (!findProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    }
    if (!findProgram("pulseaudio")) {
      GTEST_SKIP() << "the PulseAudio server (package pulseaudio) is not installed: speech-dispatcher plays a "
                      "module's audio only through PulseAudio";
    }
    root_ = fs::temp_directory_path() /
            ("velmur-speechd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* dir : {"run", "home", "config", "data", "cache", "tmp", "speechd/modules", "log"}) {
      fs::create_directories(root_ / dir);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // The catalogue's first voice is the one a message without a voice gets.
    const auto catalog = voice_catalog::loadVoiceCatalog(staged(VELMUR_DATADIR) / "velmur" / "voices.json");
    ASSERT_FALSE(catalog.empty()) << "no voice catalogue installed";
    voice_ = catalog.front().name;
    models_ = root_ / "data" / "VELMURTEAM.group.com.tarvo.velmurmac" / "Models";
    fs::create_directories(models_.parent_path());
    fs::copy(VELMUR_TEST_MODEL, models_, fs::copy_options::recursive);
    for (const auto& entry : catalog) {
      const auto file = models_ / "voices" / (entry.name + ".safetensors");
      if (!fs::exists(file)) fs::copy_file(models_ / "voices" / "alice.safetensors", file);
    }

    const std::string pulse = (root_ / "run" / "pulse.sock").string();
    env_ = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(), "TMPDIR=" + (root_ / "tmp").string(),
            "PULSE_SERVER=unix:" + pulse, "SPEECHD_ADDRESS=unix_socket:" + socket().string()};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool isOverridden = false;
      for (const auto& mine : env_) isOverridden = isOverridden || mine.starts_with(name);
      if (!isOverridden && name != "DISPLAY=" && name != "DBUS_SESSION_BUS_ADDRESS=") env_.push_back(entry);
    }

    // The recorded sink runs at the module's rate: nothing is resampled.
    std::ofstream(root_ / "pulse.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << pulse
                                      << "\nload-module module-null-sink sink_name=capture rate=24000 channels=1"
                                      << "\nset-default-sink capture\n";
    pulse_.emplace(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                            "--use-pid-file=no", "--log-target=stderr", "-F",
                                            (root_ / "pulse.pa").string()},
                   env_, root_ / "log" / "pulseaudio");
    if (!pulse_->isStarted() || !waitUntil([&] { return run({"pactl", "info"}) == 0; }, 10s)) {
      GTEST_SKIP() << "a private PulseAudio server did not start here: "
                   << tail(readFile(root_ / "log" / "pulseaudio.err"));
    }

    // The installed module as the only output, with its installed settings.
    fs::copy_file(staged(VELMUR_CONFIG_FOLDER) / "velmur.conf", root_ / "speechd" / "modules" / "velmur.conf");
    std::ofstream(root_ / "speechd" / "speechd.conf")
        << "LogLevel 3\nDefaultVolume 100\n"
        << "AddModule \"velmur\" \"" << staged(VELMUR_BINDIR).string() << "/sd_velmur\" \"velmur.conf\"\n"
        << "DefaultModule velmur\n";
    daemon_.emplace(std::vector<std::string>{"speech-dispatcher", "-s", "-t", "0", "-C",
                                             (root_ / "speechd").string(), "-m", (root_ / "speechd").string(), "-L",
                                             (root_ / "log").string(), "-S", socket().string(), "-P",
                                             (root_ / "run" / "speechd.pid").string()},
                    env_, root_ / "log" / "daemon");
    if (!daemon_->isStarted() || !waitUntil([&] { return fs::exists(socket()); }, 10s)) {
      GTEST_SKIP() << "speech-dispatcher did not start here: " << tail(readFile(root_ / "log" / "daemon.err"));
    }
  }

  void TearDown() override {
    recorder_.reset();
    daemon_.reset();
    pulse_.reset();
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  fs::path socket() const { return root_ / "run" / "speechd.sock"; }

  // Runs a program to its end (at most a minute); its exit status.
  int run(const std::vector<std::string>& argv) {
    Child child(argv, env_, root_ / "log" / (fs::path(argv[0]).filename().string() + ".out"));
    return child.wait(60s).value_or(-1);
  }

  template <class F>
  static bool waitUntil(F done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void startRecording(const std::string& name) {
    recording_ = root_ / (name + ".raw");
    recorder_.emplace(std::vector<std::string>{"parec", "-d", "capture.monitor", "--raw", "--format=s16le",
                                               "--rate=24000", "--channels=1"},
                      env_, recording_);
    ASSERT_TRUE(recorder_->isStarted());
    std::this_thread::sleep_for(300ms);
  }
  // What was recorded, once the sink has had time to play out.
  std::size_t stopRecording() {
    std::this_thread::sleep_for(500ms);
    recorder_.reset();
    return soundingSamples(recording_);
  }

  std::size_t engineSamples(const std::vector<std::string>& texts) const {
    return ::engineSamples(models_, voice_, texts);
  }

  fs::path root_, models_;
  std::string voice_;
  std::vector<std::string> env_;
  std::optional<Child> pulse_, daemon_, recorder_;
  fs::path recording_;
};

TEST(SpeechdInstall, PutsTheModuleWhereTheDaemonFindsIt) {
  const fs::path link = staged(VELMUR_MODULE_FOLDER) / "sd_velmur";
  ASSERT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_EQ(fs::read_symlink(link), fs::path(VELMUR_BINDIR) / "sd_velmur");
  for (const fs::path& file : {staged(VELMUR_BINDIR) / "sd_velmur", staged(VELMUR_CONFIG_FOLDER) / "velmur.conf",
                              staged(VELMUR_DATADIR) / "velmur" / "voices.json", staged(VELMUR_PROVIDER)}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
}

TEST_F(SpeechdDaemon, SpdSaySpeaksTheWholeTextWithTheVelmurVoice) {
  ASSERT_EQ(run({"spd-say", "-L", "-o", "velmur"}), 0);
  EXPECT_NE(readFile(root_ / "log" / "spd-say.out").find("Velmur " + voice_), std::string::npos)
      << readFile(root_ / "log" / "spd-say.out");

  // The daemon marks the sentence end, so the module speaks two requests.
  const std::size_t want = engineSamples({"Hello world.", "This is a test."});
  ASSERT_GT(want, 0u);
  startRecording("hello");
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "Hello world. This is a test."}), 0);
  const auto got = stopRecording();
  RecordProperty("samples", std::to_string(got) + " of " + std::to_string(want));
  // A few samples may round to zero or fall before the recording starts.
  EXPECT_LE(got, want);
  EXPECT_GE(got, want * 95 / 100);
}

// Client callbacks arrive on the library's own thread, without user data.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Clock::time_point>> seen;

  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(what), Clock::now());
    changed.notify_all();
  }
  std::optional<Clock::time_point> waitFor(const std::string& what, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    std::optional<Clock::time_point> at;
    changed.wait_for(lock, limit, [&] {
      for (const auto& [name, when] : seen) {
        if (name == what) at = when;
      }
      return at.has_value();
    });
    return at;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.first);
    return out;
  }
};
Events events;

TEST_F(SpeechdDaemon, IndexMarksArriveWhenHeardAndStopCutsSpeechShort) {
  SPDConnectionAddress address{};
  address.method = SPD_METHOD_UNIX_SOCKET;
  std::string path = socket().string();
  address.unix_socket_name = path.data();
  char* error = nullptr;
  SPDConnection* connection = spd_open2("velmur-test", "main", nullptr, SPD_MODE_THREADED, &address, 0, &error);
  ASSERT_NE(connection, nullptr) << (error ? error : "");
  connection->callback_begin = [](std::size_t, std::size_t, SPDNotificationType) { events.add("begin"); };
  connection->callback_end = [](std::size_t, std::size_t, SPDNotificationType) { events.add("end"); };
  connection->callback_cancel = [](std::size_t, std::size_t, SPDNotificationType) { events.add("cancel"); };
  connection->callback_im = [](std::size_t, std::size_t, SPDNotificationType, char* mark) {
    events.add(std::string("mark ") + mark);
  };
  spd_set_notification_on(connection, SPDNotification(SPD_BEGIN | SPD_END | SPD_CANCEL | SPD_INDEX_MARKS));
  spd_set_output_module(connection, "velmur");
  spd_set_data_mode(connection, SPD_DATA_SSML);

  const std::size_t firstSamples = engineSamples({"Hello there."});
  const std::size_t secondSamples = engineSamples({"Goodbye now."});
  startRecording("marks");
  ASSERT_GE(spd_say(connection, SPD_TEXT, "<speak>Hello there.<mark name=\"middle\"/> Goodbye now.</speak>"), 0);
  const auto end = events.waitFor("end", 60s);
  ASSERT_TRUE(end) << ::testing::PrintToString(events.names());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"begin", "mark middle", "end"}));
  const auto begin = events.waitFor("begin", 0s);
  const auto mark = events.waitFor("mark middle", 0s);
  ASSERT_TRUE(begin && mark);
  // The mark comes once the first sentence has been played, not when it was
  // made, and before the second is heard.
  const double afterBegin = std::chrono::duration<double>(*mark - *begin).count();
  const double beforeEnd = std::chrono::duration<double>(*end - *mark).count();
  RecordProperty("mark_s", std::to_string(afterBegin) + " after begin, " + std::to_string(beforeEnd) + " before end");
  EXPECT_GE(afterBegin, 0.8 * double(firstSamples) / 24000.0);
  EXPECT_GE(beforeEnd, 0.8 * double(secondSamples) / 24000.0);
  stopRecording();

  const std::vector<std::string> sentences = {
      "One two three four five.", "Six seven eight nine ten.", "Eleven twelve thirteen.",
      "Fourteen fifteen sixteen.", "Seventeen eighteen nineteen.", "Twenty and done."};
  std::string text;
  for (const auto& s : sentences) text += s + " ";
  const std::size_t whole = engineSamples(sentences);
  startRecording("stop");
  spd_set_data_mode(connection, SPD_DATA_TEXT);
  ASSERT_GE(spd_say(connection, SPD_TEXT, text.c_str()), 0);
  ASSERT_TRUE(waitUntil(
      [] {
        const auto names = events.names();
        return std::count(names.begin(), names.end(), "begin") == 2;
      },
      60s));
  // Stop once the speech is heard: "begin" comes before the first audio, and
  // a slow build (Debug, sanitizers) takes longer than any fixed wait to make it.
  ASSERT_TRUE(waitUntil([&] { return soundingSamples(recording_) > 0; }, 60s));
  spd_stop(connection);
  EXPECT_TRUE(events.waitFor("cancel", 30s)) << ::testing::PrintToString(events.names());
  const auto got = stopRecording();
  RecordProperty("samples", std::to_string(got) + " of " + std::to_string(whole));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, whole / 2) << "of " << whole;
  spd_close(connection);
}

}  // namespace
