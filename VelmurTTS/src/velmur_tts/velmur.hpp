#pragma once
// The engine wrapper: one engine handle of the C interface behind an object
// whose every engine call runs on a serial queue of its own ("velmur-tts"), so
// callers get futures and never block on the engine. Also the values that
// travel with it: Language, ComputeUnit, SpeechStats.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmur_tts/sample_stream.hpp"

struct VttsHandle;

namespace platform::dispatch {
class SerialQueue;
}

namespace velmur_tts {

// The engine's text-normalisation language; none turns normalisation off.
enum class Language { english, french, german, spanish, portuguese, none };

// "en", "fr", "de", "es", "pt", "none".
std::string_view rawValue(Language language) noexcept;
// Exactly those six strings (case-sensitive); nothing for any other.
std::optional<Language> languageFromRawValue(std::string_view raw) noexcept;

enum class ComputeUnit { neuralEngine, cpu };

struct SpeechStats {
  double audioSeconds = 0;    // audio produced
  double realtimeFactor = 0;  // seconds of audio per second of wall time; 0 when no time elapsed
  std::chrono::duration<double, std::milli> timeToFirstAudio{0};
  std::int64_t frames = 0;  // latent frames generated
};

class Velmur final : public std::enable_shared_from_this<Velmur> {
 public:
  // Gets each chunk of 24000 Hz mono PCM, synchronously on the queue's thread
  // while the engine speaks (a slow receiver holds up generation).
  using OnAudio = std::function<void(std::vector<float>)>;

  static constexpr double sampleRate = 24000;

  // Opens an engine on the model folder. The future throws VelmurError with
  // the engine's message (or "unknown error").
  static std::future<std::shared_ptr<Velmur>> load(std::filesystem::path models, Language language,
                                                   ComputeUnit computeUnit);

  // Frees the handle on the queue, after every engine call already queued;
  // never waits, so the last reference may go anywhere.
  ~Velmur();
  Velmur(const Velmur&) = delete;
  Velmur& operator=(const Velmur&) = delete;

  // The engine's voice names and language codes, read once at load.
  const std::vector<std::string>& voices() const noexcept { return voices_; }
  const std::vector<std::string>& languages() const noexcept { return languages_; }

  // The voice and language last set successfully; at first the first listed
  // voice (or "") and the language given to load.
  std::string voice() const;
  Language language() const;

  // Select the engine's voice (checked by the engine, not here) or language;
  // the futures throw VelmurError and leave voice()/language() unchanged.
  std::future<void> setVoice(std::string name);
  std::future<void> setLanguage(Language language);

  // Speaks text (up to an embedded NUL), handing each chunk to onAudio. A stop
  // request makes the engine stop at its next chunk; that is no error: the
  // statistics then describe what was produced. The future throws VelmurError
  // on an engine failure (chunks already delivered stay delivered) and
  // rethrows what onAudio threw, after the engine has stopped.
  std::future<SpeechStats> speak(std::string text, OnAudio onAudio, std::stop_token stop = {});

  // Speaks text into an unbounded stream; releasing or terminating the stream
  // stops the engine. Engine failures end the stream with their error.
  SampleStream stream(std::string text);

  // Speaks text and returns all its samples at once.
  std::future<std::vector<float>> synthesize(std::string text, std::stop_token stop = {});

  // True when some "<stem>.mlpackage" in the folder has no "<stem>.mlmodelc"
  // beside it. Only names are compared; a folder that cannot be listed counts
  // as empty.
  static bool needsCompiling(const std::filesystem::path& models);

 private:
  Velmur(VttsHandle* handle, std::shared_ptr<platform::dispatch::SerialQueue> queue,
         Language language);

  // Runs on the queue.
  SpeechStats speakNow(const std::string& text, OnAudio onAudio, std::stop_token stop);

  std::vector<std::string> voices_;
  std::vector<std::string> languages_;
  VttsHandle* const handle_;
  const std::shared_ptr<platform::dispatch::SerialQueue> queue_;
  // Two independent locks, each held only while its value is read or replaced.
  mutable std::mutex voiceMutex_;
  std::string current_;
  mutable std::mutex languageMutex_;
  Language currentLanguage_;
};

}  // namespace velmur_tts
