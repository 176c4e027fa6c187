/*
 * Constructors that reject invalid values up front by throwing PlatformError with kParamErr.
 */
#include "platform/speech_provider.hpp"

#include <cmath>

namespace platform::speech_provider {

AudioUnitBus::AudioUnitBus(AudioFormat format) : format_(format) {
  // Writing !(rate > 0) also rejects a NaN rate, because every comparison with NaN is false;
  // isfinite then rejects infinity.
  if (!(format.sampleRateHz > 0) || !std::isfinite(format.sampleRateHz) || format.channelCount == 0) {
    throw PlatformError("AudioUnit", kParamErr, "the bus format needs a positive sample rate and a channel");
  }
}

SpeechSynthesisProviderAudioUnit::SpeechSynthesisProviderAudioUnit(
    const AudioComponentDescription& description)
    : description_(description) {
  // Only the 'ausp' component type is accepted.
  if (description.componentType != kAudioUnitTypeSpeechSynthesizer) {
    throw PlatformError("AudioUnit", kParamErr, "the component is not a speech synthesizer ('ausp')");
  }
}

}  // namespace platform::speech_provider
