#pragma once
// The engine's synthesizer: BasicSynth over the speech model, one class for
// every weight type (quant() answers with the type it was loaded as).
#include "synth/basic_synth.hpp"
#include "synth/session_of.hpp"

namespace vtts::synth {

using SynthOf = BasicSynth<tts_model::TTSModel>;
extern template class BasicSynth<tts_model::TTSModel>;

}  // namespace vtts::synth
