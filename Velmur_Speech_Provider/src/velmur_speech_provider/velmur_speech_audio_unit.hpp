#pragma once
// The audio unit through which the system speech service speaks with the
// product's voices. Each request gets a fresh audio pipe; a task per request
// waits for the previous request's task, then has the engine actor speak the
// parsed markup with the matching catalogue voice into that pipe; the render
// block drains the current pipe and reports completion once it has ended and
// is empty. The engine actor is created by the first request that finds a
// prepared model folder, and kept for the life of the unit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/speech_provider.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace speech_core {
class AudioPipe;
class NativeEngine;
}  // namespace speech_core

namespace velmur_speech_provider {

// Where the unit takes its voices from; empty members take the process's
// catalogue (tests give their own).
struct InstantiationOptions {
  std::function<const std::vector<voice_catalog::VoiceDefinition>&()> catalog;
};

// "characters" and "en" speak as "en-US"; any other locale is kept.
std::string providerLocale(const std::string& catalogLocale);

class VelmurSpeechAudioUnit : public platform::speech_provider::SpeechSynthesisProviderAudioUnit {
 public:
  // Throws the bus's or the base class's PlatformError.
  VelmurSpeechAudioUnit(const platform::speech_provider::AudioComponentDescription& description,
                        InstantiationOptions options = {});
  ~VelmurSpeechAudioUnit() override;

  platform::speech_provider::AudioUnitBusArray outputBusses() override;
  // Built anew on every read: none until the model folder's bundle.json is
  // readable in the shared voice folder, then one per catalogue voice. A
  // catalogue voice the model lacks speaks with the model's first voice.
  // Without voices the log says where it looked, once: again only when what
  // is missing changes, or after voices were found. Any thread.
  std::vector<platform::speech_provider::ProviderVoice> speechVoices() override;
  // Has no effect.
  void setSpeechVoices(std::vector<platform::speech_provider::ProviderVoice> voices) override;
  // The block refers to this unit: the caller stops rendering before
  // releasing it. The block waits for audio, so it runs on a render thread of
  // its own, never inside a device callback. It sets the buffer's byteSize to
  // the audio it wrote; the frames after it, once the request has ended, are
  // zero padding.
  platform::speech_provider::RenderBlock internalRenderBlock() override;
  void synthesizeSpeechRequest(const platform::speech_provider::ProviderRequest& request) override;
  void cancelSpeechRequest() override;

 private:
  struct RequestTask;

  const std::vector<voice_catalog::VoiceDefinition>& catalog() const;
  // Logs line unless it was the last said; "" (voices found) says nothing
  // and lets the next line be said. A host asks for the voices with every
  // message (a screen reader's every key): the log would grow without end.
  void sayMissing(std::string line);

  InstantiationOptions options_;
  std::shared_ptr<platform::speech_provider::AudioUnitBus> bus_;
  std::optional<platform::speech_provider::AudioUnitBusArray> buses_;
  std::mutex state_;  // guards pipe_, task_, engine_ and sequence_
  std::shared_ptr<speech_core::AudioPipe> pipe_;
  std::shared_ptr<RequestTask> task_;
  std::shared_ptr<speech_core::NativeEngine> engine_;
  std::filesystem::path modelsFolder_;  // the folder engine_ was opened on
  std::int64_t sequence_ = 0;
  platform::log::Logger logger_;
  std::mutex missingMutex_;  // guards missingSaid_
  std::string missingSaid_;  // the last "No voices" line, "" once voices were found
};

}  // namespace velmur_speech_provider
