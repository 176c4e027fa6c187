// The installed module under the real speech-dispatcher daemon. Each test gets
// a private PulseAudio server whose null sink is recorded through its monitor
// (the daemon plays a module's audio only through PulseAudio), and a private
// daemon whose only output is the module as installed into a staging folder,
// with the generated test model folder, its voice under every name of the
// installed voice catalogue, as the shared voice folder.
#include <stdlib.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "voice_catalog/voice_catalog.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/private_pulse.hpp"
#include "velmur_testing/sanitizer_log.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "vtts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemon's PulseAudio stream asks for this much buffered audio (its
// AudioPulseMinLength, set in the test's configuration). On a loaded machine the
// stream runs dry many times a message, and each time it waits to hold its start
// threshold (below this length) before it plays on: when that happens near a
// message's end, the last few milliseconds stay in the stream until the next
// message, and no recording hears them. Nothing else may be missing: the
// recorded sink does not rewind, so an underrun only adds silence. (The slack
// also takes the odd quiet sample the daemon's volume, a hair below 1, rounds
// to zero.)
constexpr int kDaemonStreamMs = 10;
constexpr std::size_t kUnplayedTailSamples = 24000 * kDaemonStreamMs / 1000;

// A sanitizer build's engine (ThreadSanitizer: about ten times slower) falls
// behind real time, so there only half of a text's samples are required.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
std::size_t leastHeard(std::size_t want) { return want / 2; }
#else
std::size_t leastHeard(std::size_t want) { return want - std::min(want, kUnplayedTailSamples); }
#endif

const fs::path kStaging = VELMUR_STAGING;

fs::path staged(const fs::path& installed) { return kStaging / installed.relative_path(); }

using velmur::testing::ChildProcess;
using velmur::testing::find_program;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string tail(const std::string& text, std::size_t n = 600) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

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
    for (const char* program : {"speech-dispatcher", "spd-say", "parec"}) {
      if (!find_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    }
    if (!find_program("pulseaudio")) {
      GTEST_SKIP() << "the PulseAudio server (package pulseaudio) is not installed: speech-dispatcher plays a "
                      "module's audio only through PulseAudio";
    }
    // A fresh folder of this test's, kept when it fails.
    std::string pattern = (fs::temp_directory_path() /
                           (std::string("velmur-speechd-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
                              .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make " << pattern;
    root_ = pattern;
    for (const char* dir : {"home", "config", "data", "cache", "tmp", "speechd/modules", "log"}) {
      fs::create_directories(root_ / dir);
    }
    // The sound server's and the daemon's sockets: a short folder, only the user's.
    run_.emplace("velmur-speechd-run", velmur::testing::SocketRoom{velmur::testing::kPulseSocketRoom});
    // A plain voice of the catalogue. Every catalogue name speaks with the
    // model's one voice here, so a message without a voice sounds the same.
    const auto catalog = voice_catalog::loadVoiceCatalog(staged(VELMUR_DATADIR) / "velmur" / "voices.json");
    const auto plain =
        std::find_if(catalog.begin(), catalog.end(), [](const auto& v) { return v.locale != "characters"; });
    ASSERT_NE(plain, catalog.end()) << "no plain voice in the installed voice catalogue";
    voice_ = plain->name;
    models_ = root_ / "data" / "VELMURTEAM.group.com.tarvo.velmurmac" / "Models";
    fs::create_directories(models_.parent_path());
    // Other tests open the shared model at the same time, and the engine compiles into
    // hidden scratch folders inside it that come and go: copy the model's own entries only.
    fs::create_directories(models_);
    for (const auto& entry : fs::directory_iterator(VELMUR_TEST_MODEL)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      fs::copy(entry.path(), models_ / entry.path().filename(), fs::copy_options::recursive);
    }
    for (const auto& entry : catalog) {
      const auto file = models_ / "voices" / (entry.name + ".safetensors");
      if (!fs::exists(file)) fs::copy_file(models_ / "voices" / "alice.safetensors", file);
    }

    env_ = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(), "TMPDIR=" + (root_ / "tmp").string(),
            "PULSE_SERVER=" + velmur::testing::PrivatePulse::server_address(runtime()),
            "SPEECHD_ADDRESS=unix_socket:" + socket().string()};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool isOverridden = false;
      for (const auto& mine : env_) isOverridden = isOverridden || mine.starts_with(name);
      if (!isOverridden && name != "DISPLAY=" && name != "DBUS_SESSION_BUS_ADDRESS=") env_.push_back(entry);
    }
#if defined(__SANITIZE_THREAD__)
    // The daemon passes its environment on to the module, whose reports
    // would go to a log no test reads: they go to files TearDown reads.
    constexpr std::string_view kTsanOptions = "TSAN_OPTIONS=";
    const auto options = std::find_if(env_.begin(), env_.end(), [&](const auto& e) { return e.starts_with(kTsanOptions); });
    const std::string current = options == env_.end() ? "" : options->substr(kTsanOptions.size());
    if (options != env_.end()) env_.erase(options);
    env_.push_back(std::string(kTsanOptions) + velmur::testing::tsan_options_logging_to(root_ / "log", current));
#endif

    // The recorded sink runs at the module's rate: nothing is resampled.
    auto pulse = velmur::testing::PrivatePulse::start({.runtime_dir = runtime(),
                                                       .sink_name = "capture",
                                                       .sample_rate_hz = 24000,
                                                       .channel_count = 1,
                                                       .is_rewinding = false,
                                                       .log_path = root_ / "log" / "pulseaudio.err",
                                                       .environment = env_});
    // Installed but not starting is a fault of the machine's setup that the
    // suite must show, not pass over.
    if (!pulse) GTEST_FAIL() << pulse.error();
    pulse_.emplace(std::move(*pulse));

    // The installed module as the only output, with its installed settings.
    fs::copy_file(staged(VELMUR_CONFIG_FOLDER) / "velmur.conf", root_ / "speechd" / "modules" / "velmur.conf");
    std::ofstream(root_ / "speechd" / "speechd.conf")
        << "LogLevel 3\nDefaultVolume 100\nAudioPulseMinLength " << kDaemonStreamMs << "\n"
        << "AddModule \"velmur\" \"" << staged(VELMUR_BINDIR).string() << "/sd_velmur\" \"velmur.conf\"\n"
        << "DefaultModule velmur\n";
    auto daemon = ChildProcess::start(std::vector<std::string>{"speech-dispatcher", "-s", "-t", "0", "-C",
                                             (root_ / "speechd").string(), "-m", (root_ / "speechd").string(), "-L",
                                             (root_ / "log").string(), "-S", socket().string(), "-P",
                                             (runtime() / "speechd.pid").string()},
                                      outputTo(root_ / "log" / "daemon"));
    if (!daemon) GTEST_FAIL() << "speech-dispatcher did not start: " << daemon.error();
    daemon_ = std::move(*daemon);
    if (!waitUntil([&] { return fs::exists(socket()); }, 60s)) {
      GTEST_FAIL() << "speech-dispatcher did not start: " << tail(readFile(root_ / "log" / "daemon.err"));
    }
  }

  void TearDown() override {
    recorder_.stop();
    daemon_.stop();
    pulse_.reset();
    // A sanitizer build's module writes each report as it finds it.
    if (!root_.empty()) {
      for (const auto& report : velmur::testing::tsan_reports(root_ / "log")) {
        ADD_FAILURE() << "the module reported a data race (" << report.file << "):\n" << report.text;
      }
    }
    // The folder mkdtemp made for this test: its logs stay for a look after a failure.
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  const fs::path& runtime() const { return run_->path(); }
  fs::path socket() const { return runtime() / "speechd.sock"; }

  // Our environment; stdout to output and stderr to output + ".err".
  velmur::testing::ChildOptions outputTo(const fs::path& output) const {
    return {.environment = env_, .stdout_path = output, .stderr_path = output.string() + ".err"};
  }

  // Runs a program to its end (at most a minute), with our environment and
  // NAME=value entries of `changed` in place of ours; its exit status.
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& changed = {}) {
    auto options = outputTo(root_ / "log" / (fs::path(argv[0]).filename().string() + ".out"));
    for (const auto& entry : changed) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(*options.environment, [&](const std::string& e) { return e.starts_with(name); });
      options.environment->push_back(entry);
    }
    auto child = ChildProcess::start(argv, options);
    EXPECT_TRUE(child) << child.error();
    return child ? child->wait_for(60s).value_or(-1) : -1;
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
    auto recorder = ChildProcess::start(std::vector<std::string>{"parec", "-d", pulse_->monitor_source(), "--raw",
                                                                 "--format=s16le", "--rate=24000", "--channels=1"},
                                        outputTo(recording_));
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_ = std::move(*recorder);
    // The sink plays silence while idle: the first bytes show the recording runs.
    ASSERT_TRUE(waitUntil([&] { return recordedBytes() > 0; }, 60s)) << "parec records nothing";
  }
  // What was recorded, once the sink has played a further second: whatever
  // the daemon had sent by now has been heard.
  std::size_t stopRecording() {
    const auto before = recordedBytes();
    EXPECT_TRUE(waitUntil([&] { return recordedBytes() >= before + 2 * 24000; }, 60s)) << "the recording stalled";
    recorder_.stop();
    return soundingSamples(recording_);
  }
  std::uintmax_t recordedBytes() const {
    std::error_code ec;
    const auto size = fs::file_size(recording_, ec);
    return ec ? 0 : size;
  }

  std::size_t engineSamples(const std::vector<std::string>& texts) const {
    return ::engineSamples(models_, voice_, texts);
  }

  fs::path root_, models_;
  std::optional<velmur::testing::TempDir> run_;
  std::string voice_;
  std::vector<std::string> env_;
  std::optional<velmur::testing::PrivatePulse> pulse_;
  ChildProcess daemon_, recorder_;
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
  EXPECT_LE(got, want);
  EXPECT_GE(got, leastHeard(want)) << "of " << want;
}

// Right after installation there is no model folder: a client waiting for
// the end of its message gets it at once (the message is cancelled), and the
// module's log says where it looked.
TEST_F(SpeechdDaemon, WithoutAModelFolderTheClientStopsWaitingAtOnce) {
  fs::remove_all(models_);
  EXPECT_EQ(run({"spd-say", "-w", "-o", "velmur", "-y", "Velmur " + voice_, "Hello"}), 0)
      << "spd-say still waits for the end of its message";
  const std::string log = readFile(root_ / "log" / "velmur.log");
  EXPECT_NE(log.find("no model folder at " + models_.string()), std::string::npos) << tail(log);
}

// A model folder written by velmur-export holds its checkpoint's voices, here
// only "alice": a catalogue voice speaks with it rather than in silence.
TEST_F(SpeechdDaemon, AVoiceTheModelLacksSpeaksWithTheModelsFirstVoice) {
  for (const auto& entry : fs::directory_iterator(models_ / "voices")) {
    if (entry.path().filename() != "alice.safetensors") fs::remove(entry.path());
  }
  // Two sentences, as the whole-text test: a short text would make the few
  // samples a loaded machine's playback may drop too large a share.
  const std::size_t want = ::engineSamples(models_, "alice", {"Hello world.", "This is a test."});
  ASSERT_GT(want, 0u);
  startRecording("fallback");
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "-y", "Velmur " + voice_, "Hello world. This is a test."}), 0);
  const auto got = stopRecording();
  RecordProperty("samples", std::to_string(got) + " of " + std::to_string(want));
  EXPECT_LE(got, want);
  EXPECT_GE(got, leastHeard(want)) << "of " << want;
  const std::string log = readFile(root_ / "log" / "velmur.log");
  EXPECT_NE(log.find("The voice " + voice_ + " is not in the model at " + models_.string() +
                     " (it holds alice): speaking with alice"),
            std::string::npos)
      << tail(log);
}

// A client asking for English, or in the C locale for no language, hears a
// plain voice, not the character voice that comes first in the catalogue:
// here the model lacks that voice, which the module's log would say.
TEST_F(SpeechdDaemon, EnglishAndTheCLocaleSpeakWithAPlainVoice) {
  const auto catalog = voice_catalog::loadVoiceCatalog(staged(VELMUR_DATADIR) / "velmur" / "voices.json");
  const auto character =
      std::find_if(catalog.begin(), catalog.end(), [](const auto& v) { return v.locale == "characters"; });
  ASSERT_NE(character, catalog.end()) << "no character voice in the installed voice catalogue";
  ASSERT_TRUE(fs::remove(models_ / "voices" / (character->name + ".safetensors")));
  const std::vector<std::string> cLocale = {"LANG=C.UTF-8", "LC_ALL=", "LANGUAGE="};
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "-l", "en", "Hello."}), 0);
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "-l", "en-US", "Hello."}), 0);
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "Hello."}, cLocale), 0);
  ASSERT_EQ(run({"spd-say", "-w", "-o", "velmur", "-y", "Velmur " + voice_, "Hello."}, cLocale), 0);
  const std::string log = readFile(root_ / "log" / "velmur.log");
  EXPECT_EQ(log.find("The voice " + character->name + " is not in the model"), std::string::npos) << tail(log);
  EXPECT_EQ(log.find("no Velmur voice speaks"), std::string::npos) << tail(log);
}

// A screen reader passes on whatever a terminal or a document holds: a bell
// or an unclosed tag costs the message none of its audio.
TEST_F(SpeechdDaemon, AControlCharacterOrAnUnclosedTagStillSpeaks) {
  const std::size_t want = engineSamples({"Bell  rings here.", "Hello world."});
  ASSERT_GT(want, 0u);
  startRecording("xml");
  ASSERT_EQ(run({"spd-say", "-w", "-x", "-o", "velmur", "<speak>Bell\x07 rings here.</speak>"}), 0);
  ASSERT_EQ(run({"spd-say", "-w", "-x", "-o", "velmur", "<speak>Hello <emphasis>world.</speak>"}), 0);
  const auto got = stopRecording();
  RecordProperty("samples", std::to_string(got) + " of " + std::to_string(want));
  EXPECT_LE(got, want);
  EXPECT_GE(got, leastHeard(want)) << "of " << want;
  const std::string log = readFile(root_ / "log" / "velmur.log");
  EXPECT_NE(log.find("Speaking the message as plain text: its markup does not parse (mismatched tag"),
            std::string::npos)
      << tail(log);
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
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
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
  events.clear();  // a repeated run starts without the last one's events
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
  // Stopped once it is heard: the begin event comes before the first audio,
  // which a slow engine (a debug or sanitizer build) makes seconds later.
  ASSERT_TRUE(waitUntil([&] { return soundingSamples(recording_) > 0; }, 120s))
      << ::testing::PrintToString(events.names());
  spd_stop(connection);
  EXPECT_TRUE(events.waitFor("cancel", 30s)) << ::testing::PrintToString(events.names());
  const auto got = stopRecording();
  RecordProperty("samples", std::to_string(got) + " of " + std::to_string(whole));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, whole / 2) << "of " << whole;
  spd_close(connection);
}

}  // namespace
