#pragma once
// A system synthesizer for tests: a settable voice list, a log of calls, and
// finish/cancel/fail callbacks the test triggers (stopSpeaking cancels what is
// speaking, like the real one, from another thread). It answers requests at
// once, or, when the test says so, later from another thread, as a service
// that takes its time. On request a thread of its own keeps calling the
// delegate until the synthesizer is destroyed, as a service's reply thread
// may while its owner goes.
#include <atomic>
#include <cstddef>
#include <cstdint>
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
    // Set: sound server checks wait for answerSoundCheck.
    bool deferSoundChecks = false;
    std::vector<std::move_only_function<void(std::optional<SpeechServiceError>)>> waitingChecks;
  };

  explicit FakeSynthesizer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  FakeSynthesizer(const FakeSynthesizer&) = delete;
  FakeSynthesizer& operator=(const FakeSynthesizer&) = delete;

  // With callBackUntilDestroyed: lets at least one more callback through
  // after destruction began, then stops the thread and joins it. The wait is
  // on an atomic alone, so that nothing the owner did before destroying the
  // synthesizer is ordered before that callback.
  ~FakeSynthesizer() override {
    if (!callingBack_.joinable()) return;
    const auto seen = callbacks_.load(std::memory_order_acquire);
    while (callbacks_.load(std::memory_order_acquire) == seen) std::this_thread::yield();
    stopCallingBack_.store(true, std::memory_order_relaxed);
    callingBack_.join();
  }

  // Starts a thread that calls the delegate with an utterance nobody spoke,
  // failing and finishing in turn, until the synthesizer is destroyed.
  void callBackUntilDestroyed() {
    callingBack_ = std::thread([this] {
      const auto stray = std::make_shared<Utterance>("stray", SystemVoice{});
      for (std::uint64_t n = 0; !stopCallingBack_.load(std::memory_order_relaxed); ++n) {
        if (n % 2 == 0) {
          delegate()->didFail(stray, {"stray", "none", SpeechServiceError::Kind::notHeard});
        } else {
          delegate()->didFinish(stray);
        }
        callbacks_.fetch_add(1, std::memory_order_release);
        std::this_thread::yield();
      }
    });
  }
  // How many callbacks that thread has made.
  std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_acquire); }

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
      if (state_->deferSoundChecks) {
        state_->waitingChecks.push_back(std::move(done));
        return;
      }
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
  // Answers the voice list asked for index-th of those still waiting (0: the
  // oldest), alone, with answer, from another thread; false when there is none.
  bool answerVoiceList(std::size_t index, SystemVoices answer) {
    return answerOne(state_->waiting, index, std::move(answer));
  }
  // The same for a sound server check: problem is why none answers, or nothing.
  bool answerSoundCheck(std::size_t index, std::optional<SpeechServiceError> problem) {
    return answerOne(state_->waitingChecks, index, std::move(problem));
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
  template <typename T>
  bool answerOne(std::vector<std::move_only_function<void(T)>>& waiting, std::size_t index, T answer) {
    std::move_only_function<void(T)> done;
    {
      std::lock_guard lock(state_->mutex);
      if (index >= waiting.size()) return false;
      done = std::move(waiting[index]);
      waiting.erase(waiting.begin() + std::ptrdiff_t(index));
    }
    std::thread([&] { done(std::move(answer)); }).join();
    return true;
  }

  std::shared_ptr<State> state_;
  std::thread callingBack_;
  std::atomic<bool> stopCallingBack_{false};
  std::atomic<std::uint64_t> callbacks_{0};
};

}  // namespace velmur_app::testing
