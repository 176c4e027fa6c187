#pragma once
// A system synthesizer for tests: a settable voice list, a log of calls, and
// finish/cancel/fail callbacks the test triggers (stopSpeaking cancels what is
// speaking, like the real one, from another thread). It answers requests at
// once, or, when the test says so, later from another thread, as a service
// that takes its time.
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
    // Set: no sound server answers, and checking says why.
    std::optional<SpeechServiceError> noSoundServer;
    // Set: voice lists wait for answerVoices.
    bool deferAnswers = false;
    std::vector<std::move_only_function<void(SystemVoices)>> waiting;
  };

  explicit FakeSynthesizer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  SystemVoices availableVoices() override {
    std::lock_guard lock(state_->mutex);
    if (state_->unreachable) return std::unexpected(*state_->unreachable);
    return state_->voices;
  }
  void requestVoices(std::move_only_function<void(SystemVoices)> done) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->deferAnswers) {
        state_->waiting.push_back(std::move(done));
        return;
      }
    }
    done(availableVoices());
  }
  void checkSoundServer(std::move_only_function<void(std::optional<SpeechServiceError>)> done) override {
    std::optional<SpeechServiceError> problem;
    {
      std::lock_guard lock(state_->mutex);
      problem = state_->noSoundServer;
    }
    done(std::move(problem));
  }
  // Answers the voice lists asked for so far, from another thread.
  void answerVoices() {
    std::vector<std::move_only_function<void(SystemVoices)>> waiting;
    {
      std::lock_guard lock(state_->mutex);
      waiting.swap(state_->waiting);
    }
    std::thread([this, &waiting] {
      for (auto& done : waiting) done(availableVoices());
    }).join();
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

  // The oldest utterance speaking is not heard, for that reason.
  void failFirst(SpeechServiceError why) {
    std::shared_ptr<Utterance> failed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->speaking.empty()) return;
      failed = state_->speaking.front();
      state_->speaking.erase(state_->speaking.begin());
    }
    std::thread([this, failed, why] { delegate()->didFail(failed, why); }).join();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmur_app::testing
