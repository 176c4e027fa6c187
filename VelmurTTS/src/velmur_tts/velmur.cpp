/*
 * Wraps the C engine interface. load makes a private serial queue and creates the handle on it,
 * and every later engine call (voice, language, speaking) is submitted to that queue through run,
 * which turns the body's result or exception into a future. speakNow is the one place the engine
 * speaks: it bridges the engine's C callback to an OnAudio through a per-call Sink. speak, stream
 * and synthesize differ only in where the chunks go. Queued blocks hold a shared_ptr to the
 * object, and the destructor queues the handle's release behind them.
 */
#include "velmur_tts/velmur.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>
#include <utility>

#include "platform/dispatch.hpp"
#include "velmur_tts/velmur_error.hpp"
#include "vtts.h"

namespace velmur_tts {
namespace {

struct LanguageName {
  Language language;
  std::string_view raw;
};
// The one table both conversions scan: an unlisted Language maps to "none", and an unlisted string
// maps to nothing.
constexpr LanguageName kLanguages[] = {
    {Language::english, "en"}, {Language::french, "fr"},     {Language::german, "de"},
    {Language::spanish, "es"}, {Language::portuguese, "pt"}, {Language::none, "none"},
};

std::uint32_t computeUnitValue(ComputeUnit unit) {
  // neuralEngine maps to the engine's value 2; cpu maps to 0.
  return unit == ComputeUnit::neuralEngine ? 2 : 0;
}

std::string errorText(const char* message) { return message != nullptr ? message : "unknown error"; }

// Reads a list of NUL-terminated names ended by an empty one.
std::vector<std::string> readList(const char* p) {
  std::vector<std::string> out;
  if (p == nullptr) return out;
  // For "a\0bb\0\0" the loop reads "a", steps 2 bytes to "bb", steps 3 to the empty name and
  // stops, giving {"a", "bb"}.
  for (std::string_view name(p); !name.empty(); name = std::string_view(p)) {
    out.emplace_back(name);
    p += name.size() + 1;
  }
  return out;
}

// Submits body to the queue; the future carries its result or its exception.
template <class Body>
auto run(platform::dispatch::SerialQueue& queue, Body body) {
  using T = std::invoke_result_t<Body&>;
  std::promise<T> promise;
  auto future = promise.get_future();
  // The promise is moved into the block, which must be mutable to set it; the future sees either
  // the value or the caught exception.
  queue.async([promise = std::move(promise), body = std::move(body)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        body();
        promise.set_value();
      } else {
        promise.set_value(body());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future;
}

// One per speak call, passed to the engine as the callback's user data.
struct Sink {
  Velmur::OnAudio onAudio;
  // Set by the cancellation handler, read before each chunk: relaxed is
  // enough, a stop only has to be seen by some later chunk.
  std::atomic<bool> stop{false};
  // What onAudio threw; it must not unwind through the engine.
  std::exception_ptr error;
};

bool sinkCallback(const float* samples, std::size_t count, void* user) {
  // A false return is how this callback stops the engine: on a null argument, a set stop flag, or
  // an exception from onAudio, which is kept for speakNow to rethrow.
  if (samples == nullptr || user == nullptr) return false;
  auto* sink = static_cast<Sink*>(user);
  if (sink->stop.load(std::memory_order_relaxed)) return false;
  try {
    sink->onAudio(std::vector<float>(samples, samples + count));
  } catch (...) {
    sink->error = std::current_exception();
    return false;
  }
  return true;
}

// Breaks the build if this signature drifts from the C interface's callback type.
static_assert(std::is_same_v<decltype(&sinkCallback), VttsAudioCallback>);

}  // namespace

std::string_view rawValue(Language language) noexcept {
  for (const auto& l : kLanguages) {
    if (l.language == language) return l.raw;
  }
  return "none";
}

std::optional<Language> languageFromRawValue(std::string_view raw) noexcept {
  for (const auto& l : kLanguages) {
    if (l.raw == raw) return l.language;
  }
  return std::nullopt;
}

std::future<std::shared_ptr<Velmur>> Velmur::load(std::filesystem::path models, Language language,
                                                  ComputeUnit computeUnit) {
  auto queue = std::make_shared<platform::dispatch::SerialQueue>("velmur-tts");
  auto& q = *queue;
  // The block holds the only reference to the queue: a failure releases it.
  return run(q, [queue = std::move(queue), models = std::move(models), language,
                 computeUnit]() mutable -> std::shared_ptr<Velmur> {
    VttsHandle* handle = vtts_new(models.c_str(), computeUnitValue(computeUnit),
                                  std::string(rawValue(language)).c_str());
    // Without a handle, the last error is queried with nullptr.
    if (handle == nullptr) throw VelmurError(errorText(vtts_last_error(nullptr)));
    try {
      // If construction throws, for example while reading the lists, no destructor runs, so the
      // handle is freed here.
      return std::shared_ptr<Velmur>(new Velmur(handle, std::move(queue), language));
    } catch (...) {
      vtts_free(handle);
      throw;
    }
  });
}

Velmur::Velmur(VttsHandle* handle, std::shared_ptr<platform::dispatch::SerialQueue> queue,
               Language language)
    : voices_(readList(vtts_voices(handle))),
      languages_(readList(vtts_languages(handle))),
      handle_(handle),
      queue_(std::move(queue)),
      current_(voices_.empty() ? std::string() : voices_.front()),
      currentLanguage_(language) {}

Velmur::~Velmur() {
  queue_->async([handle = handle_] { vtts_free(handle); });
}

std::string Velmur::voice() const {
  std::lock_guard lock(voiceMutex_);
  return current_;
}

Language Velmur::language() const {
  std::lock_guard lock(languageMutex_);
  return currentLanguage_;
}

std::future<void> Velmur::setVoice(std::string name) {
  return run(*queue_, [self = shared_from_this(), name = std::move(name)] {
    // The engine checks the name. current_ changes only after the engine accepted it, and under
    // voiceMutex_, so voice() on another thread reads a whole string.
    if (!vtts_set_voice(self->handle_, name.c_str())) {
      throw VelmurError(errorText(vtts_last_error(self->handle_)));
    }
    std::lock_guard lock(self->voiceMutex_);
    self->current_ = name;
  });
}

std::future<void> Velmur::setLanguage(Language language) {
  return run(*queue_, [self = shared_from_this(), language] {
    if (!vtts_set_language(self->handle_, std::string(rawValue(language)).c_str())) {
      throw VelmurError(errorText(vtts_last_error(self->handle_)));
    }
    std::lock_guard lock(self->languageMutex_);
    self->currentLanguage_ = language;
  });
}

SpeechStats Velmur::speakNow(const std::string& text, OnAudio onAudio, std::stop_token stop) {
  Sink sink{std::move(onAudio)};
  // Runs at once when the stop was requested before the engine is called:
  // the engine is still called, and its first chunk is refused.
  std::stop_callback onStop(stop, [&sink] { sink.stop.store(true, std::memory_order_relaxed); });
  VttsStats record{};
  const bool ok = vtts_speak(handle_, text.c_str(), &sinkCallback, &sink, &record);
  // What onAudio threw outranks an engine failure reported for the same call.
  if (sink.error) std::rethrow_exception(sink.error);
  if (!ok) throw VelmurError(errorText(vtts_last_error(handle_)));

  SpeechStats stats;
  // For example, 48000 samples / 24000 = 2.0 s of audio; with total_ms 500 the realtime factor is
  // 2.0 * 1000 / 500 = 4.
  stats.audioSeconds = static_cast<double>(static_cast<std::int64_t>(record.samples)) / sampleRate;
  stats.realtimeFactor = record.total_ms > 0 ? stats.audioSeconds * 1000.0 / record.total_ms : 0.0;
  stats.timeToFirstAudio = std::chrono::duration<double, std::milli>(record.first_audio_ms);
  stats.frames = static_cast<std::int64_t>(record.frames);
  return stats;
}

std::future<SpeechStats> Velmur::speak(std::string text, OnAudio onAudio, std::stop_token stop) {
  return run(*queue_, [self = shared_from_this(), text = std::move(text),
                       onAudio = std::move(onAudio), stop = std::move(stop)]() mutable {
    return self->speakNow(text, std::move(onAudio), std::move(stop));
  });
}

SampleStream Velmur::stream(std::string text) {
  auto [stream, continuation] = SampleStream::make();
  std::stop_source stop;
  // Releasing or terminating the stream runs this handler. It sets the token that speakNow's Sink
  // watches, so the engine stops at its next chunk.
  continuation.onTermination([stop]() mutable { stop.request_stop(); });
  queue_->async([self = shared_from_this(), text = std::move(text), continuation, stop] {
    try {
      self->speakNow(
          text, [continuation](std::vector<float> chunk) { continuation.yield(std::move(chunk)); },
          stop.get_token());
      continuation.finish();
    } catch (...) {
      continuation.finish(std::current_exception());
    }
  });
  // A structured binding is not moved implicitly on return, and SampleStream can only be moved.
  return std::move(stream);
}

std::future<std::vector<float>> Velmur::synthesize(std::string text, std::stop_token stop) {
  return run(*queue_, [self = shared_from_this(), text = std::move(text),
                       stop = std::move(stop)]() mutable {
    std::mutex mutex;
    // Chunks are appended in arrival order into one vector, which is returned once the engine has
    // finished.
    std::vector<float> all;
    self->speakNow(
        text,
        [&](std::vector<float> chunk) {
          std::lock_guard lock(mutex);
          all.insert(all.end(), chunk.begin(), chunk.end());
        },
        std::move(stop));
    return all;
  });
}

bool Velmur::needsCompiling(const std::filesystem::path& models) {
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop with ec set, and the function then answers false.
  for (std::filesystem::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return false;
  constexpr std::string_view kPackage = ".mlpackage";
  for (const auto& name : names) {
    if (!name.ends_with(kPackage)) continue;
    // For example, "decoder.mlpackage" needs "decoder.mlmodelc" among the listed names.
    const auto compiled = name.substr(0, name.size() - kPackage.size()) + ".mlmodelc";
    if (std::find(names.begin(), names.end(), compiled) == names.end()) return true;
  }
  return false;
}

}  // namespace velmur_tts
