#pragma once
// The state behind the settings window. At creation it prepares the voices
// once: installs the bundle's model folder into the shared voice folder,
// opens an engine on the copy to prove every catalogue voice and five
// languages are there, releases it, and asks the system speech service to
// re-read the provider's voices. It holds the chosen language, voice and test
// text, speaks the text through the system synthesizer (so the test takes the
// same way as any other program's speech), and reports in one status line and
// in the log (category "app").
//
// Qt-free. Every member runs on the main actor; the synthesizer's callbacks
// and answers and the preparation's background work hand their results to it.
// Nothing here waits for the speech service: a button asks, and the answer
// sets the status when it comes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "velmur_app/main_actor.hpp"
#include "velmur_app/main_bundle.hpp"
#include "velmur_app/speech_synthesizer.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace velmur_app {

struct AppModelConfig {
  // Holds the resources "Models" (a model folder) and "Manual.html".
  MainBundle bundle = MainBundle::running();
  // The bundle's voices.json, sorted (see voice_catalog::loadVoiceCatalog).
  std::vector<voice_catalog::VoiceDefinition> catalog;
  // Where the model folder is installed; throws when unavailable.
  std::function<std::filesystem::path()> sharedVoiceFolder = voice_catalog::sharedVoiceFolder;
  // Opens a file with the user's default application; false when no
  // application could be started for it.
  std::function<bool(const std::filesystem::path&)> openFile;
  // How long the model, as it goes, waits for a preparation under way, which
  // stops before its next step but cannot interrupt an engine that loads.
  std::chrono::milliseconds preparationClose = std::chrono::seconds(2);

  // The running bundle and its voices.json.
  static AppModelConfig forRunningApplication();
};

class AppModel final : public SpeechSynthesizerDelegate {
 public:
  static constexpr const char* kPreparingStatus = "Preparing voices...";
  static constexpr const char* kNotRegisteredStatus =
      "The system has not registered this voice yet. Refresh voices and try again.";
  static constexpr const char* kManualNotOpenedStatus =
      "The manual could not be opened: no application is set up to open HTML files.";

  // Becomes the synthesizer's delegate and posts the voice preparation to the
  // main actor; returns without waiting for it.
  AppModel(std::shared_ptr<MainActor> mainActor, std::unique_ptr<SpeechSynthesizer> synthesizer,
           AppModelConfig config);
  // Asks a preparation under way to stop, closes the synthesizer, and waits
  // for the preparation at most config.preparationClose from the start. One
  // still running then (an engine load) is left to end on its own: it uses
  // nothing of the model and reports to no one.
  ~AppModel() override;
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Published fields; onChange runs (on the main actor) after any of them changed.
  const std::string& status() const noexcept { return status_; }
  bool ready() const noexcept { return ready_; }
  bool speaking() const noexcept { return speaking_; }
  const std::string& locale() const noexcept { return locale_; }
  const std::string& selectedName() const noexcept { return selectedName_; }
  const std::string& text() const noexcept { return text_; }
  void setLocale(std::string locale);
  void setSelectedName(std::string name);
  void setText(std::string text);
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  const std::vector<voice_catalog::VoiceDefinition>& catalog() const noexcept { return config_.catalog; }
  // The catalogue entries of the chosen locale, in catalogue order.
  std::vector<voice_catalog::VoiceDefinition> localeVoices() const;
  // The catalogue's distinct locales, ascending.
  std::vector<std::string> languages() const;

  // Voice preparation; its steps that wait run in the background and its
  // outcome lands on the main actor. Never fails: the outcome is in status().
  void prepareVoices();
  // Keeps the chosen voice when the new locale has one of that name, else
  // takes the locale's first voice ("" when it has none).
  void localeChanged();
  // Speaks text with the system voice registered for the chosen voice, once
  // the service has listed its voices and a sound server answers; says so
  // when the service cannot be reached or does not answer, when no sound
  // server runs, and when the sentence was not heard. Speaking (Stop
  // enabled) from the request on.
  void speak();
  // Stops the test speech, and a test still waiting for the service; the
  // status line stays.
  void stop();
  // Asks the system to re-read the provider's voices; says so when its
  // speech service cannot be reached or does not answer.
  void refreshVoices();
  // Opens the bundle's Manual.html, when there is one; says in the status
  // line when nothing could open it.
  void openManual();

  // Delegate callbacks: any thread; applied on the main actor, and only to
  // the utterance last handed to the synthesizer.
  void didFinish(std::shared_ptr<Utterance> utterance) override;
  void didCancel(std::shared_ptr<Utterance> utterance) override;
  void didFail(std::shared_ptr<Utterance> utterance, SpeechServiceError why) override;

 private:
  struct Prepared;
  struct Preparation;

  void changed();
  void setStatus(std::string status);
  void finishPreparation(std::shared_ptr<Prepared> prepared);
  // Says in the status line (and the log) why Test Voice or Refresh Voices
  // could not be done, in words for the kind of failure.
  void serviceFailed(const SpeechServiceError& error);
  void onMain(std::move_only_function<void(AppModel&)> job);
  // Asks the synthesizer through request; apply gets the answer on the main
  // actor: at once when it came before request returned, else posted.
  template <typename T>
  void ask(std::move_only_function<void(std::move_only_function<void(T)>)> request,
           std::move_only_function<void(AppModel&, T)> apply);
  // The steps of a test: the voices listed, then the sound server checked.
  void speakWith(std::uint64_t request, voice_catalog::VoiceDefinition entry, std::string text, SystemVoices system);
  void startSpeaking(std::uint64_t request, std::string name, std::string text, SystemVoice voice,
                     std::optional<SpeechServiceError> problem);

  std::shared_ptr<MainActor> mainActor_;
  std::unique_ptr<SpeechSynthesizer> synthesizer_;
  AppModelConfig config_;
  platform::log::Logger logger_;
  std::function<void()> onChange_;
  // Posted jobs hold it weakly: a job that runs after the model is gone does nothing.
  std::shared_ptr<AppModel*> alive_;
  // Shared with the preparation's background task.
  std::shared_ptr<Preparation> preparation_;

  std::string status_ = kPreparingStatus;
  bool ready_ = false;
  bool speaking_ = false;
  std::string locale_ = "en-GB";
  std::string selectedName_ = "Freya";
  std::string text_ = "Hello. This is Velmur speaking on your Mac.";
  std::shared_ptr<Utterance> activeUtterance_;
  // Which request an answer belongs to: a later one, or Stop, makes it stale.
  std::uint64_t speakRequest_ = 0;
  std::uint64_t refreshRequest_ = 0;
};

// The text a status line shows for an error: the error's own description, or
// the platform's generic one for errors that carry their message only as a
// debug description (the engine wrapper's, the model store's, RequestError).
std::string localizedDescription(const std::exception& error);

}  // namespace velmur_app
