#pragma once
// Every definition of BasicSynth: include to instantiate it over a model.
#include "synth/basic_synth.hpp"
#include "synth/primed_cache.hpp"
#include "synth/speaking.hpp"
#include "synth/synth_cloning.hpp"
#include "synth/synth_voices.hpp"
