/*
 * Builds a new VelmurSpeechAudioUnit each time the speech service asks for one, and reports
 * construction failures through an optional PlatformError out-parameter.
 */
#include "velmur_speech_provider/audio_unit_factory.hpp"

#include "velmur_speech_provider/velmur_speech_audio_unit.hpp"

namespace velmur_speech_provider {

namespace sp = platform::speech_provider;

void AudioUnitFactory::beginRequest(sp::ExtensionContext&) {}

std::unique_ptr<sp::SpeechSynthesisProviderAudioUnit> AudioUnitFactory::createAudioUnit(
    const sp::AudioComponentDescription& description, std::unique_ptr<sp::PlatformError>* error) {
  try {
    return std::make_unique<VelmurSpeechAudioUnit>(description);
  } catch (const sp::PlatformError& e) {
    // A PlatformError is copied as is, while any other std::exception is wrapped with code 0 and
    // its what() text. Either way nullptr is returned.
    if (error) *error = std::make_unique<sp::PlatformError>(e);
  } catch (const std::exception& e) {
    if (error) *error = std::make_unique<sp::PlatformError>("Velmur_Speech_Provider", 0, e.what());
  }
  return nullptr;
}

}  // namespace velmur_speech_provider
