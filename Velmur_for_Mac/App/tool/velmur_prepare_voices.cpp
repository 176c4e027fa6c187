// velmur-prepare-voices: the settings window's voice preparation without the
// window. Installs the model folder of the bundle this program sits in into
// the user's shared voice folder, checks it with the engine and asks a
// running speech-dispatcher server to re-read the voices, through the same
// application model the window uses. Each user runs it once (and after an
// update); a system installation writes into nobody's home by itself.
#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/dispatch.hpp"
#include "velmur_app/app_model.hpp"
#include "velmur_app/speechd_synthesizer.hpp"

namespace {

// The main thread as the application model's main actor: jobs run in order on
// the thread that calls runUntil.
class MainLoop final : public velmur_app::MainActor {
 public:
  void post(std::move_only_function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    posted_.notify_one();
  }

  void runUntil(const std::function<bool()>& done) {
    while (!done()) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::move_only_function<void()>> jobs_;
};

// A line of the program's. Its reader may have gone: that ends the program
// by SIGPIPE, or, where SIGPIPE is ignored, the line is lost and the exit
// status tells the outcome all the same.
template <typename... Args>
void print(std::FILE* to, fmt::format_string<Args...> format, Args&&... args) {
  try {
    fmt::print(to, format, std::forward<Args>(args)...);
  } catch (const std::system_error&) {
  }
}

// The engine opened for the check frees itself on its own thread once the
// preparation ended: the process waits for that (milliseconds) rather than
// letting static destruction free what the engine still uses.
constexpr auto kThreadsEndLimit = std::chrono::seconds(2);

int prepare() {
  auto loop = std::make_shared<MainLoop>();
  auto config = velmur_app::AppModelConfig::forRunningApplication();
  const auto source = config.bundle.resourceFolder() / "Models";
  velmur_app::AppModel model(loop, std::make_unique<velmur_app::SpeechDispatcherSynthesizer>(), std::move(config));
  // The preparation never fails by exception: its outcome is the status line.
  loop->runUntil([&] { return model.status() != velmur_app::AppModel::kPreparingStatus; });
  if (!model.ready()) {
    print(stderr, "velmur-prepare-voices: {} (model folder {})\n", model.status(), source.string());
    return 1;
  }
  print(stderr, "velmur-prepare-voices: {}\n", model.status());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool is_help = arg == "-h" || arg == "--help";
    if (!is_help) print(stderr, "velmur-prepare-voices: unknown argument \"{}\"\n", arg);
    print(is_help ? stdout : stderr,
          "usage: velmur-prepare-voices\n"
          "Installs the Velmur voices for this user, as the settings window does when it starts.\n");
    return is_help ? 0 : 2;
  }
  return platform::dispatch::endProcess(prepare(), kThreadsEndLimit);
}
