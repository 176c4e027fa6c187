#pragma once
// What the synthesizer's and the connection's tests share: a fake
// speech-dispatcher service in a home of the test's, a recorder of what the
// synthesizer tells its delegate, and the limits a sanitizer build needs.
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmur_app/app_model.hpp"
#include "velmur_app/speechd_synthesizer.hpp"
#include "velmur_app/testing/fake_speech_dispatcher.hpp"
#include "velmur_app/testing/main_queue.hpp"
#include "velmur_testing/private_pulse.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace velmur_app::testing {

// Polls done until it holds or timeout passed; whether it held.
template <typename Pred>
bool waitFor(Pred done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// What the synthesizer tells its delegate, as it comes.
class Events final : public SpeechSynthesizerDelegate {
 public:
  void didFinish(std::shared_ptr<Utterance> u) override { add("finish " + u->text(), std::nullopt); }
  void didCancel(std::shared_ptr<Utterance> u) override { add("cancel " + u->text(), std::nullopt); }
  void didFail(std::shared_ptr<Utterance> u, SpeechServiceError why) override { add("fail " + u->text(), why); }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits for the first event; nullopt when none came.
  std::optional<std::pair<std::string, std::optional<SpeechServiceError>>> first(
      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
    return events_.front();
  }

 private:
  void add(std::string event, std::optional<SpeechServiceError> why) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(why));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::optional<SpeechServiceError>>> events_;
};

inline const std::string kFreya = "Velmur Freya\ten-GB\tnone";

// How many times longer a call to the server may take in a sanitizer build,
// where a limit holds a call that is not meant to outlive it. ThreadSanitizer
// symbolises the stacks of a race a suppression names before it matches it:
// on a loaded machine over 10 s, in libspeechd's reply thread, which wakes the
// waiting call only then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
// The default limits so scaled, for a test that does not reach them.
inline const SpeechDispatcherLimits kRoomyLimits{.reply = std::chrono::seconds(10) * kSlowdown,
                                                 .start = std::chrono::seconds(30) * kSlowdown};
// Longer than a call under them takes.
constexpr std::chrono::seconds kRoomyWait = std::chrono::seconds(60) + std::chrono::seconds(40) * kSlowdown;

// The threads of this process whose name starts so, as /proc lists them.
inline std::vector<pid_t> threadsNamed(std::string_view opening) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with(opening)) found.push_back(std::stoi(task.path().filename()));
  }
  return found;
}

// The descriptor that a thread of that name is writing to now, or -1.
inline int writingTo(std::string_view thread) {
  for (const pid_t tid : threadsNamed(thread)) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fd;
    if (in >> number >> fd && number == SYS_write) return int(std::stol(fd, nullptr, 16));
  }
  return -1;
}

// Hands the synthesizer a text far longer than the socket's buffers hold and
// waits until its worker writes it: the descriptor it writes to, or -1 when
// it did not start within a minute.
inline int speakALongText(SpeechDispatcherSynthesizer& synthesizer) {
  synthesizer.speak(std::make_shared<Utterance>(std::string(std::size_t(8) << 20, 'a'),
                                                SystemVoice{"", "Velmur Freya", "en-GB"}));
  int number = -1;
  (void)waitFor([&] { return (number = writingTo("velmur-speechd")) >= 0; }, std::chrono::seconds(60));
  return number;
}

// The synthesizer and the application model against a fake speech-dispatcher
// server (found by SPEECHD_ADDRESS, as libspeechd finds the real one), in a
// home of the test's whose configuration forbids starting a real server at
// its socket, and with no sound server unless the test starts one.
class FakeSpeechService : public ::testing::Test {
 protected:
  static std::filesystem::path configured(const velmur::testing::TempDir& temp) {
    std::filesystem::create_directories(temp / "run");
    std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all);
    temp.write(".config/speech-dispatcher/speechd.conf", "DisableAutoSpawn\n");
    return temp.path();
  }

  void TearDown() override {
    model_.reset();
    queue_->runPending();
  }

  // A model whose voice preparation fails at once (its bundle has no model
  // folder), which a test of the service does not need.
  void makeModel(std::unique_ptr<SpeechSynthesizer> synthesizer) {
    AppModelConfig config;
    config.bundle = MainBundle(home_ / "None.app");
    config.catalog = {{"Freya", "en-GB"}};
    model_ = std::make_unique<AppModel>(queue_, std::move(synthesizer), std::move(config));
    ASSERT_TRUE(queue_->runUntil([&] { return model_->status() != AppModel::kPreparingStatus; }));
  }
  bool statusStarts(std::string_view opening, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return queue_->runUntil([&] { return model_->status().starts_with(opening); }, limit);
  }

  // Room for "/run//speechd.sock" and "/run/pulse/native" whatever TMPDIR is.
  const velmur::testing::TempDir temp_{"velmur-speechd-fake", velmur::testing::SocketRoom{18}};
  const std::filesystem::path home_ = configured(temp_);
  const std::filesystem::path runtime_ = home_ / "run";
  const std::filesystem::path socket_ = runtime_ / "speechd.sock";
  const std::string killCommand_ =
      "kill -KILL $(cat " + (runtime_ / "speech-dispatcher/pid/speech-dispatcher.pid").string() + ")";
  const velmur::testing::ScopedEnv env_[5] = {
      {"HOME", home_},
      {"XDG_RUNTIME_DIR", runtime_},
      {"XDG_CONFIG_HOME", home_ / ".config"},
      {"SPEECHD_ADDRESS", FakeSpeechDispatcher::address(socket_)},
      // Where a PrivatePulse of the test's listens; nothing does until one starts.
      {"PULSE_SERVER", velmur::testing::PrivatePulse::server_address(runtime_)},
  };
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::unique_ptr<AppModel> model_;
};

}  // namespace velmur_app::testing
