#pragma once
// A system synthesizer for tests: a settable voice list, a log of calls, and
// finish/cancel callbacks the test triggers (stopSpeaking cancels what is
// speaking, like the real one, from another thread).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmur_app/speech_synthesizer.hpp"

namespace velmur_app::testing {

class FakeSynthesizer final : public SpeechSynthesizer {
 public:
  struct State {
    std::mutex mutex;
    std::vector<SystemVoice> voices;
    std::vector<std::string> calls;  // "speak <identifier> <text>", "stop", "update"
    std::vector<std::shared_ptr<Utterance>> speaking;
    // Set: the service cannot be reached, and listing the voices says why.
    std::optional<SpeechServiceError> unreachable;
  };

  explicit FakeSynthesizer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::vector<SystemVoice>, SpeechServiceError> availableVoices() override {
    std::lock_guard lock(state_->mutex);
    if (state_->unreachable) return std::unexpected(*state_->unreachable);
    return state_->voices;
  }
  void speak(std::shared_ptr<Utterance> utterance) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("speak " + utterance->voice().identifier + " " + utterance->text());
    state_->speaking.push_back(std::move(utterance));
  }
  void stopSpeaking() override {
    std::vector<std::shared_ptr<Utterance>> cancelled;
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back("stop");
      cancelled.swap(state_->speaking);
    }
    // The service answers on a thread of its own.
    std::thread([this, cancelled] {
      for (const auto& u : cancelled) delegate()->didCancel(u);
    }).join();
  }
  void updateSpeechVoices() override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("update");
  }

  // The oldest utterance speaking ends normally.
  void finishFirst() {
    std::shared_ptr<Utterance> done;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->speaking.empty()) return;
      done = state_->speaking.front();
      state_->speaking.erase(state_->speaking.begin());
    }
    std::thread([this, done] { delegate()->didFinish(done); }).join();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmur_app::testing
