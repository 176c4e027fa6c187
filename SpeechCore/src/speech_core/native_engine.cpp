#include "speech_core/native_engine.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "platform/dispatch.hpp"
#include "speech_core/speech_processor.hpp"
#include "speech_core/voice_resources.hpp"
#include "velmur_tts/velmur_error.hpp"

namespace speech_core {
namespace {

using velmur_tts::CancellationError;
using velmur_tts::SpeechStats;
using velmur_tts::Velmur;

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

struct Work {
  std::shared_future<void> predecessor;
  std::shared_future<std::shared_ptr<Velmur>> loading;
  SpeechRequest request;
  std::string voice;
  std::string language;
  NativeEngine::OnAudio onAudio;
  std::stop_token stop;

  SpeechStats run() {
    // Whatever the predecessor's outcome, it has ended: the engine is ours.
    if (predecessor.valid()) predecessor.wait();
    checkCancellation(stop);
    const std::shared_ptr<Velmur> velmur = loading.get();
    checkCancellation(stop);

    const auto resolved = VoiceResources::resolve(voice, velmur->voices());
    if (!resolved) {
      throw velmur_tts::VelmurError("The selected voice is not available in the prepared model.");
    }
    if (velmur->voice() != *resolved) velmur->setVoice(*resolved).get();
    checkCancellation(stop);

    const auto wanted =
        velmur_tts::languageFromRawValue(language).value_or(velmur_tts::Language::none);
    if (velmur->language() != wanted) velmur->setLanguage(wanted).get();
    checkCancellation(stop);

    SpeechProcessor processor(request.rate, request.pitch, request.volume);
    // The closure runs only while the engine speaks, which ends before get()
    // returns: the references stay valid.
    const SpeechStats stats =
        velmur
            ->speak(
                request.text,
                [&processor, this](std::vector<float> chunk) { onAudio(processor.process(chunk)); },
                stop)
            .get();
    // A stopped engine returns normally; its buffered tail is dropped.
    checkCancellation(stop);
    onAudio(processor.finish());
    return stats;
  }
};

}  // namespace

NativeEngine::NativeEngine(std::filesystem::path models)
    : loading_(Velmur::load(std::move(models), velmur_tts::Language::english,
                            velmur_tts::ComputeUnit::neuralEngine)
                   .share()) {}

NativeEngine::~NativeEngine() = default;

std::future<NativeEngine::Lists> NativeEngine::ready() {
  std::promise<Lists> promise;
  auto future = promise.get_future();
  platform::dispatch::startTask("velmur-ready", [loading = loading_,
                                                 promise = std::move(promise)]() mutable {
    try {
      const auto velmur = loading.get();
      promise.set_value({velmur->voices(), velmur->languages()});
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future;
}

std::future<SpeechStats> NativeEngine::speak(SpeechRequest request, std::string voice,
                                             std::string language, OnAudio onAudio,
                                             std::stop_token stop) {
  std::promise<SpeechStats> result;
  auto future = result.get_future();
  if (stop.stop_requested()) {
    result.set_exception(std::make_exception_ptr(CancellationError()));
    return future;
  }

  // The request's own cancellation: the caller's stop request reaches it
  // through a handler that lives as long as the request.
  std::stop_source cancel;
  auto handler = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([cancel]() mutable { cancel.request_stop(); }));

  std::promise<void> finished;
  Work work{{}, loading_, std::move(request), std::move(voice), std::move(language),
            std::move(onAudio), cancel.get_token()};
  {
    // Chained here, without suspension, so requests run in the order speak
    // was entered.
    std::lock_guard lock(mutex_);
    work.predecessor = std::exchange(tail_, finished.get_future().share());
  }

  // A thread per request in flight: its waits never hold up anyone else's.
  platform::dispatch::startTask(
      "velmur-request", [work = std::move(work), handler = std::move(handler),
                         finished = std::move(finished), result = std::move(result)]() mutable {
        std::optional<SpeechStats> stats;
        std::exception_ptr error;
        try {
          stats = work.run();
        } catch (...) {
          error = std::current_exception();
        }
        handler.reset();
        // Release what the request holds (the predecessor, the closure) before
        // the next request starts.
        work = Work{};
        finished.set_value();
        if (error) {
          result.set_exception(error);
        } else {
          result.set_value(*stats);
        }
      });
  return future;
}

}  // namespace speech_core
