#pragma once
// The one object through which the deliverables speak: it opens the engine
// wrapper in the background as soon as it is created, runs requests strictly
// one after another in the order they were submitted, selects the engine voice
// that matches a catalogue voice name, switches voice and language only when
// they change, and passes each request's audio through a fresh rate, pitch and
// volume processor.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "speech_core/speech_request.hpp"
#include "velmur_tts/velmur.hpp"

namespace speech_core {

class NativeEngine {
 public:
  struct Lists {
    std::vector<std::string> voices;
    std::vector<std::string> languages;
  };
  // Gets processed PCM (24000 Hz mono), in order, on the wrapper's queue
  // thread while the engine speaks and on the request's own thread for the
  // final flush; it may be empty.
  using OnAudio = std::function<void(std::vector<float>)>;

  // Starts loading the model folder at once (English, Neural Engine); does not
  // wait and cannot fail. A loading failure is permanent for this object.
  explicit NativeEngine(std::filesystem::path models);
  // Releases nothing that requests still use: they run to their end.
  virtual ~NativeEngine();
  NativeEngine(const NativeEngine&) = delete;
  NativeEngine& operator=(const NativeEngine&) = delete;

  // The engine's voices and languages once loaded; throws the loading error.
  virtual std::future<Lists> ready();

  // Speaks the request with the engine voice matching the catalogue voice
  // name; language is matched exactly against "en", "fr", "de", "es", "pt",
  // "none", anything else turns normalisation off. Returns the engine's
  // statistics (before rate, pitch and volume). A request starts its engine
  // work only after every earlier request has ended. The future throws
  // velmur_tts::CancellationError once stop was requested (at the next check:
  // after waiting, after a switch, after the engine stopped), VelmurError,
  // or RequestError::modelUnavailable.
  virtual std::future<velmur_tts::SpeechStats> speak(SpeechRequest request, std::string voice,
                                                     std::string language, OnAudio onAudio,
                                                     std::stop_token stop = {});

 private:
  std::shared_future<std::shared_ptr<velmur_tts::Velmur>> loading_;
  std::mutex mutex_;            // guards tail_: touched only at the start of speak
  std::shared_future<void> tail_;  // ends when the latest request has ended
};

}  // namespace speech_core
