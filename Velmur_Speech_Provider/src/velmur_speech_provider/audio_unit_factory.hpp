#pragma once
// The extension's principal object: creates a new speech audio unit whenever
// the speech service asks for one, and keeps none of them.
#include "platform/speech_provider.hpp"

namespace velmur_speech_provider {

class AudioUnitFactory : public platform::speech_provider::AudioUnitFactory {
 public:
  // Does nothing.
  void beginRequest(platform::speech_provider::ExtensionContext& context) override;
  // A new unit, or nothing with *error set (when given) to the unit's failure.
  std::unique_ptr<platform::speech_provider::SpeechSynthesisProviderAudioUnit> createAudioUnit(
      const platform::speech_provider::AudioComponentDescription& description,
      std::unique_ptr<platform::speech_provider::PlatformError>* error) override;
};

}  // namespace velmur_speech_provider
