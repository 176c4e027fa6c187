/*
 * Instantiates every BasicSynth definition once, over the speech model.
 */
#include "synth/synth_of.hpp"

#include "synth/synth_ops.hpp"

namespace vtts::synth {

template class BasicSynth<tts_model::TTSModel>;

}  // namespace vtts::synth
