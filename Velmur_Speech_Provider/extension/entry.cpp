// The extension's entry: the one function the speech service's host looks up
// in the plug-in.
#include "platform/speech_provider.hpp"
#include "velmur_speech_provider/audio_unit_factory.hpp"

extern "C" __attribute__((visibility("default"))) platform::speech_provider::AudioUnitFactory*
velmur_audio_unit_factory() {
  try {
    return new velmur_speech_provider::AudioUnitFactory();
  } catch (...) {
    return nullptr;
  }
}
