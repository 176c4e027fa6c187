#pragma once
// What the synthesizer tells the window when speech-dispatcher cannot speak:
// the cause, in the server's own words where it has some, and what to do,
// with the README's cures.
#include <chrono>
#include <optional>
#include <string>

#include "velmur_app/speech_synthesizer.hpp"

namespace velmur_app::speechd_errors {

// The server took a request and did not reply within limit: it is stuck.
SpeechServiceError notAnswering(std::chrono::milliseconds limit);
// A test sentence was not heard: why, from the server's log (it answered:
// the cure is a sound server), or else that it had not ended after waited
// (it may be stuck: the cure also ends it).
SpeechServiceError notHeard(const std::optional<std::string>& reason, std::chrono::milliseconds waited);
// The server refused the test sentence.
SpeechServiceError refused();
// No sound server answers; problem is PulseAudio's reason.
SpeechServiceError noSoundServer(const std::string& problem);
// libspeechd could not connect (its message as cause). When the server it
// started at startedAt refused to start, the reason is the server's own.
SpeechServiceError unreachable(std::string cause,
                               std::optional<std::chrono::system_clock::time_point> startedAt = std::nullopt);

}  // namespace velmur_app::speechd_errors
