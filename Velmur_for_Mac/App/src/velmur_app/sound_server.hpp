#pragma once
// Whether a sound server answers this session, as the speech-dispatcher
// server this program starts would look for it (PULSE_SERVER, or the
// PulseAudio socket in $XDG_RUNTIME_DIR): without one, speech-dispatcher takes
// a text, plays nothing and gets stuck.
#include <chrono>
#include <optional>
#include <string>

namespace velmur_app {

// Why no sound server answers ("Connection refused", or that it did not
// answer in time); nullopt when one does. Starts none, and returns within limit.
std::optional<std::string> soundServerProblem(std::chrono::milliseconds limit);

}  // namespace velmur_app
