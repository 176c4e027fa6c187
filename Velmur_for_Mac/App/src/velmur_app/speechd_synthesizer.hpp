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
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmur_app/speech_synthesizer.hpp"

namespace velmur_app {

class SpeechDispatcherSynthesizer final : public SpeechSynthesizer {
 public:
  // Connects on first use; the library starts the server when none runs.
  explicit SpeechDispatcherSynthesizer(std::string module = "velmur");
  ~SpeechDispatcherSynthesizer() override;
  SpeechDispatcherSynthesizer(const SpeechDispatcherSynthesizer&) = delete;
  SpeechDispatcherSynthesizer& operator=(const SpeechDispatcherSynthesizer&) = delete;

  // A connection whose server has gone is opened once more, which starts a
  // fresh server; the error names libspeechd's reason when that fails.
  std::expected<std::vector<SystemVoice>, SpeechServiceError> availableVoices() override;
  // An utterance the server refuses is reported cancelled.
  void speak(std::shared_ptr<Utterance> utterance) override;
  void stopSpeaking() override;
  void updateSpeechVoices() override;

  // The identifier of the module's voice of that name.
  static std::string voiceIdentifier(std::string_view module, std::string_view name);
  static constexpr std::string_view kProviderNamePrefix = "Velmur ";

 private:
  enum class Ending { finished, cancelled };
  static void onEvent(std::size_t messageId, std::size_t clientId, int type);
  void ended(int messageId, Ending ending);
  // The open connection (an SPDConnection, opaque here to keep libspeechd's
  // header out), opened on first use. The caller holds connectionMutex_.
  std::expected<void*, SpeechServiceError> connection();
  // Closes the connection; returns the utterances still waiting for an end
  // on it. The caller holds connectionMutex_.
  std::vector<std::shared_ptr<Utterance>> closeConnection();

  const std::string module_;
  std::mutex connectionMutex_;  // guards connection_; never held inside a callback
  void* connection_ = nullptr;
  int clientId_ = -1;
  std::mutex messagesMutex_;  // guards messages_ and early_
  std::map<int, std::shared_ptr<Utterance>> messages_;
  std::map<int, Ending> early_;  // events that came before speak recorded their message
};

}  // namespace velmur_app
