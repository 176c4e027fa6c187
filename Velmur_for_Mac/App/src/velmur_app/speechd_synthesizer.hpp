#pragma once
// The system synthesizer on Linux: speech-dispatcher through libspeechd,
// speaking with the voices of one output module (the provider's, "velmur").
// speech-dispatcher passes on only a voice's name, which the provider makes
// "Velmur <catalogue name>" for the voice it registers under the catalogue
// name's identifier; the identifier is rebuilt from it as
// "speech-dispatcher/<module>/<provider's identifier>", so the provider's
// identifiers match it as a suffix. Asking for the voices to be re-read makes the user's server
// reload its output modules (SIGHUP), which restarts the module and with it
// the provider's voice list.
//
// A server can get stuck (it does once it could not play: see the README) and
// a libspeechd call cannot be interrupted, so every call runs on a worker
// thread of the synthesizer's, in the order asked, and a watchdog thread
// holds each to a time limit. Past it, whoever waits is told that the server
// does not answer and how to end it, and the connection is shut down so that
// the blocked call returns; the next request opens a fresh one. A call that
// nothing makes return (a connect to a server whose queue is full) does not
// hold the synthesizer's end: its worker is left behind.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "velmur_app/speech_synthesizer.hpp"

namespace velmur_app {

// How long speech-dispatcher may take before the synthesizer stops waiting.
struct SpeechDispatcherLimits {
  // One reply of a running server; the sound server's answer as well.
  std::chrono::milliseconds reply = std::chrono::seconds(10);
  // A server started because none listens: it loads its modules first.
  std::chrono::milliseconds start = std::chrono::seconds(30);
  // The end of a test sentence, on top of a fifth of a second a character:
  // past it the sentence counts as not heard and is cancelled.
  std::chrono::milliseconds sentence = std::chrono::seconds(30);
  // How long closing waits for the call in progress, once shut down.
  std::chrono::milliseconds close = std::chrono::seconds(2);
};

class SpeechDispatcherSynthesizer final : public SpeechSynthesizer {
 public:
  // Connects on first use; the library starts the server when none runs.
  // SIGPIPE, while its disposition is the default, gets a handler for the
  // whole process (see broken_pipes): the worker's write to a server that
  // went fails, while any other thread's write to a broken pipe ends the
  // process as before.
  explicit SpeechDispatcherSynthesizer(std::string module = "velmur", SpeechDispatcherLimits limits = {});
  // Waits for the call in progress, which it shuts down first, then for the
  // reload requests still queued, at most limits.close; drops the rest. A
  // call still under way then is left to end on its own: no one hears of it.
  ~SpeechDispatcherSynthesizer() override;
  SpeechDispatcherSynthesizer(const SpeechDispatcherSynthesizer&) = delete;
  SpeechDispatcherSynthesizer& operator=(const SpeechDispatcherSynthesizer&) = delete;

  // A connection whose server has gone is opened once more, which starts a
  // fresh server; the error gives the server's reason when that fails. Waits
  // at most the limits.
  SystemVoices availableVoices() override;
  // Answered from the synthesizer's threads, or at once (that the server does
  // not answer) while a call to it is stuck.
  void requestVoices(std::move_only_function<void(SystemVoices)> done) override;
  void checkSoundServer(std::move_only_function<void(std::optional<SpeechServiceError>)> done) override;
  // Return at once. An utterance the server refuses, or does not play, or
  // that it does not take in time fails with the reason.
  void speak(std::shared_ptr<Utterance> utterance) override;
  void stopSpeaking() override;
  void updateSpeechVoices() override;

  // The identifier of the module's voice of that name.
  static std::string voiceIdentifier(std::string_view module, std::string_view name);
  static constexpr std::string_view kProviderNamePrefix = "Velmur ";

 private:
  class Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace velmur_app
