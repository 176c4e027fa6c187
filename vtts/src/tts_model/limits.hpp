#pragma once
// Bounds on config.json values, far outside any real model. A value past them
// is a typing error or a hostile file: left alone it would hang (decode steps),
// allocate without end (layers, widths) or fail deep inside a convolution
// (sample rate 0, a ratio of 0) with a message that names the wrong thing.
#include "tensor/result.hpp"
#include "tts_model/config.hpp"

namespace vtts::tts_model {

// Checks every bounded value of the configuration, the speaker codec's
// included; the message names the key, its value and the bound.
[[nodiscard]] tensor::Result<void> check_limits(const TTSConfig& config);

}  // namespace vtts::tts_model
