#include "velmur_app/app_model.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/dispatch.hpp"
#include "speech_core/native_engine.hpp"
#include "speech_core/request_error.hpp"
#include "speech_core/voice_resources.hpp"
#include "velmur_tts/velmur_error.hpp"
#include "velmur_tts/velmur_models.hpp"

namespace velmur_app {

namespace fs = std::filesystem;
using speech_core::RequestError;
using voice_catalog::VoiceDefinition;

struct AppModel::Prepared {
  std::exception_ptr error;
  speech_core::NativeEngine::Lists lists;
};

// What the model shares with its preparation's background task. The task
// posts its outcome to the model's main actor only while the model stands
// (and with it the actor, which the model holds: a task may outlive both).
struct AppModel::Preparation {
  explicit Preparation(MainActor* mainActor) : actor(mainActor) {}

  bool stopped() {
    std::lock_guard lock(mutex);
    return actor == nullptr;
  }

  // A task's last step: posts job unless the model has gone.
  void report(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex);
      --running;
      if (actor != nullptr) actor->post(std::move(job));
    }
    ended.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ended;
  MainActor* actor;  // null once the model goes
  int running = 0;   // tasks that have not reported
};

std::string localizedDescription(const std::exception& error) {
  // The runtime's own error keeps its message for the debug description only.
  if (dynamic_cast<const velmur_tts::VelmurError*>(&error) != nullptr) {
    return "The operation couldn't be completed. (VelmurTTS.VelmurError error 1.)";
  }
  // RequestError's what() is already the generic text; the rest (the shared
  // folder's error, file-system errors) describe themselves.
  return error.what();
}

namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return localizedDescription(e);
  } catch (...) {
    return "The operation couldn't be completed.";
  }
}

}  // namespace

AppModelConfig AppModelConfig::forRunningApplication() {
  AppModelConfig config;
  if (auto file = config.bundle.resource("voices", "json")) config.catalog = voice_catalog::loadVoiceCatalog(*file);
  return config;
}

AppModel::AppModel(std::shared_ptr<MainActor> mainActor, std::unique_ptr<SpeechSynthesizer> synthesizer,
                   AppModelConfig config)
    : mainActor_(std::move(mainActor)),
      synthesizer_(std::move(synthesizer)),
      config_(std::move(config)),
      logger_("com.tarvo.velmurmac", "app"),
      alive_(std::make_shared<AppModel*>(this)),
      preparation_(std::make_shared<Preparation>(mainActor_.get())) {
  synthesizer_->setDelegate(this);
  onMain([](AppModel& model) { model.prepareVoices(); });
}

AppModel::~AppModel() {
  const auto deadline = std::chrono::steady_clock::now() + config_.preparationClose;
  {
    std::lock_guard lock(preparation_->mutex);
    preparation_->actor = nullptr;
  }
  // Its threads may still be calling back, and each callback reads alive_
  // (onMain): it goes first, joining them, while alive_ and the model stand.
  synthesizer_.reset();
  alive_.reset();
  std::unique_lock lock(preparation_->mutex);
  if (!preparation_->ended.wait_until(lock, deadline, [this] { return preparation_->running == 0; })) {
    // A close during an engine load is the user's to make: nothing failed.
    logger_.warning("The voice preparation is still under way as the model goes; it is left to end on its own");
  }
}

void AppModel::onMain(std::move_only_function<void(AppModel&)> job) {
  mainActor_->post([weak = std::weak_ptr<AppModel*>(alive_), job = std::move(job)]() mutable {
    // The model dies on the main actor too, so it cannot go while the job runs.
    if (auto alive = weak.lock()) job(**alive);
  });
}

void AppModel::changed() {
  if (onChange_) onChange_();
}

void AppModel::setStatus(std::string status) {
  status_ = std::move(status);
  changed();
}

void AppModel::setLocale(std::string locale) {
  locale_ = std::move(locale);
  changed();
}

void AppModel::setSelectedName(std::string name) {
  selectedName_ = std::move(name);
  changed();
}

void AppModel::setText(std::string text) {
  text_ = std::move(text);
  changed();
}

std::vector<VoiceDefinition> AppModel::localeVoices() const {
  std::vector<VoiceDefinition> voices;
  for (const auto& v : config_.catalog) {
    if (v.locale == locale_) voices.push_back(v);
  }
  return voices;
}

std::vector<std::string> AppModel::languages() const {
  std::vector<std::string> locales;
  for (const auto& v : config_.catalog) locales.push_back(v.locale);
  std::sort(locales.begin(), locales.end());
  locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
  return locales;
}

void AppModel::prepareVoices() {
  auto failed = [this](std::exception_ptr error) {
    auto prepared = std::make_shared<Prepared>();
    prepared->error = std::move(error);
    finishPreparation(std::move(prepared));
  };
  fs::path source, target;
  try {
    const auto models = config_.bundle.resource("Models", "");
    if (!models) throw RequestError::modelUnavailable();
    source = *models;
    target = config_.sharedVoiceFolder();
  } catch (...) {
    return failed(std::current_exception());
  }
  // Copying the model folder and loading the engine take a while: they run in
  // the background so the window stays live; the outcome comes back here.
  {
    std::lock_guard lock(preparation_->mutex);
    ++preparation_->running;
  }
  try {
    platform::dispatch::startTask(
        "velmur-prepare", [source = std::move(source), target = std::move(target), preparation = preparation_,
                           weak = std::weak_ptr<AppModel*>(alive_)]() mutable {
          auto prepared = std::make_shared<Prepared>();
          try {
            const fs::path installed = velmur_tts::VelmurModels::install(source, target);
            // A load cannot be interrupted: none starts once the model has gone.
            if (!preparation->stopped()) {
              // Opened only for this check and released before the outcome is reported.
              speech_core::NativeEngine engine(installed);
              prepared->lists = engine.ready().get();
            }
          } catch (...) {
            prepared->error = std::current_exception();
          }
          preparation->report([weak, prepared]() mutable {
            if (auto alive = weak.lock()) (*alive)->finishPreparation(std::move(prepared));
          });
        });
  } catch (...) {
    {
      std::lock_guard lock(preparation_->mutex);
      --preparation_->running;
    }
    failed(std::current_exception());
  }
}

void AppModel::finishPreparation(std::shared_ptr<Prepared> prepared) {
  std::exception_ptr error = prepared->error;
  if (!error) {
    for (const auto& entry : config_.catalog) {
      if (!speech_core::VoiceResources::resolve(entry.name, prepared->lists.voices)) {
        error = std::make_exception_ptr(RequestError::modelUnavailable());
        break;
      }
    }
  }
  if (!error && prepared->lists.languages.size() != 5) {
    error = std::make_exception_ptr(RequestError::modelUnavailable());
  }
  if (error) {
    const std::string description = describe(error);
    logger_.error("Model preparation failed: " + description);
    setStatus("Voices could not be prepared: " + description);
    return;
  }
  ready_ = true;
  synthesizer_->updateSpeechVoices();
  const std::size_t count = config_.catalog.size();
  logger_.info(fmt::format("Model preparation complete; {} voices are ready", count));
  setStatus(fmt::format("Ready: {} voices, five languages.", count));
}

void AppModel::localeChanged() {
  const auto voices = localeVoices();
  for (const auto& v : voices) {
    if (v.name == selectedName_) return;
  }
  setSelectedName(voices.empty() ? std::string() : voices.front().name);
}

template <typename T>
void AppModel::ask(std::move_only_function<void(std::move_only_function<void(T)>)> request,
                   std::move_only_function<void(AppModel&, T)> apply) {
  // A synthesizer that need not wait answers inside request: that answer is
  // applied here, after request returned, so that no step runs inside
  // another. A later answer comes from the synthesizer's thread.
  struct Answer {
    std::mutex mutex;
    bool returned = false;
    std::optional<T> early;
    std::move_only_function<void(AppModel&, T)> apply;
  };
  auto answer = std::make_shared<Answer>();
  answer->apply = std::move(apply);
  request([answer, actor = mainActor_, weak = std::weak_ptr<AppModel*>(alive_)](T value) mutable {
    {
      std::lock_guard lock(answer->mutex);
      if (!answer->returned) {
        answer->early.emplace(std::move(value));
        return;
      }
    }
    actor->post([answer, weak, value = std::move(value)]() mutable {
      if (auto alive = weak.lock()) answer->apply(**alive, std::move(value));
    });
  });
  std::optional<T> early;
  {
    std::lock_guard lock(answer->mutex);
    answer->returned = true;
    early.swap(answer->early);
  }
  if (early) answer->apply(*this, std::move(*early));
}

void AppModel::speak() {
  const std::uint64_t request = ++speakRequest_;
  activeUtterance_.reset();
  synthesizer_->stopSpeaking();
  speaking_ = false;

  const auto voices = localeVoices();
  const auto entry =
      std::find_if(voices.begin(), voices.end(), [this](const VoiceDefinition& v) { return v.name == selectedName_; });
  if (entry == voices.end()) return setStatus(kNotRegisteredStatus);
  // Under way from now on: Stop ends it while the service is asked.
  speaking_ = true;
  changed();
  ask<SystemVoices>([this](auto done) { synthesizer_->requestVoices(std::move(done)); },
                    [request, entry = *entry, text = text_](AppModel& model, SystemVoices system) mutable {
                      model.speakWith(request, std::move(entry), std::move(text), std::move(system));
                    });
}

void AppModel::speakWith(std::uint64_t request, VoiceDefinition entry, std::string text, SystemVoices system) {
  if (request != speakRequest_) return;
  if (!system) {
    speaking_ = false;
    return serviceFailed(system.error());
  }
  const std::string expected = entry.id();
  for (auto& voice : *system) {
    // The service may put a prefix of its own before the provider's identifier.
    if (!voice.identifier.ends_with(expected)) continue;
    // Without a sound server the service takes the text, plays nothing and
    // gets stuck: it is asked only once one answers.
    ask<std::optional<SpeechServiceError>>(
        [this](auto done) { synthesizer_->checkSoundServer(std::move(done)); },
        [request, name = entry.name, text = std::move(text), voice = std::move(voice)](
            AppModel& model, std::optional<SpeechServiceError> problem) mutable {
          model.startSpeaking(request, std::move(name), std::move(text), std::move(voice), std::move(problem));
        });
    return;
  }
  speaking_ = false;
  setStatus(kNotRegisteredStatus);
}

void AppModel::startSpeaking(std::uint64_t request, std::string name, std::string text, SystemVoice voice,
                             std::optional<SpeechServiceError> problem) {
  if (request != speakRequest_) return;
  if (problem) {
    speaking_ = false;
    return serviceFailed(*problem);
  }
  activeUtterance_ = std::make_shared<Utterance>(std::move(text), std::move(voice));
  speaking_ = true;
  status_ = "Speaking with " + name + ".";
  changed();
  synthesizer_->speak(activeUtterance_);
}

void AppModel::stop() {
  ++speakRequest_;
  activeUtterance_.reset();
  synthesizer_->stopSpeaking();
  speaking_ = false;
  changed();
}

void AppModel::refreshVoices() {
  const std::uint64_t request = ++refreshRequest_;
  synthesizer_->updateSpeechVoices();
  // A running server was asked to reload; when none runs, reaching the
  // service starts one, which reads the voices afresh. Either way it must answer.
  ask<SystemVoices>([this](auto done) { synthesizer_->requestVoices(std::move(done)); },
                    [request](AppModel& model, SystemVoices reached) {
                      if (request != model.refreshRequest_) return;
                      if (!reached) return model.serviceFailed(reached.error());
                      model.setStatus("Voice list refreshed.");
                    });
}

void AppModel::serviceFailed(const SpeechServiceError& error) {
  using Kind = SpeechServiceError::Kind;
  const auto line = [&](std::string_view opening) {
    return fmt::format("{}: {}. {}", opening, error.cause, error.remedy);
  };
  switch (error.kind) {
    case Kind::unreachable:
      logger_.error("Cannot reach the speech service: " + error.cause);
      return setStatus(line("The speech service could not be reached"));
    case Kind::notAnswering:
      logger_.error("The speech service does not answer: " + error.cause);
      return setStatus(line("The speech service does not answer"));
    case Kind::noSoundServer:
      logger_.error("No sound server answers: " + error.cause);
      return setStatus(line("No sound server is running, so nothing would be heard"));
    case Kind::notHeard:
      logger_.error("The test sentence was not heard: " + error.cause);
      return setStatus(line("Nothing was heard"));
  }
}

void AppModel::openManual() {
  const auto manual = config_.bundle.resource("Manual", "html");
  if (!manual || !config_.openFile) return;
  if (!config_.openFile(*manual)) {
    logger_.error("No application opened " + manual->string());
    setStatus(kManualNotOpenedStatus);
  }
}

void AppModel::didFinish(std::shared_ptr<Utterance> utterance) {
  onMain([utterance = std::move(utterance)](AppModel& model) {
    if (utterance != model.activeUtterance_) return;
    model.activeUtterance_.reset();
    model.speaking_ = false;
    model.setStatus("Ready.");
  });
}

void AppModel::didFail(std::shared_ptr<Utterance> utterance, SpeechServiceError why) {
  onMain([utterance = std::move(utterance), why = std::move(why)](AppModel& model) {
    if (utterance != model.activeUtterance_) return;
    model.activeUtterance_.reset();
    model.speaking_ = false;
    model.serviceFailed(why);
  });
}

void AppModel::didCancel(std::shared_ptr<Utterance> utterance) {
  onMain([utterance = std::move(utterance)](AppModel& model) {
    if (utterance != model.activeUtterance_) return;
    model.activeUtterance_.reset();
    model.speaking_ = false;
    model.changed();
  });
}

}  // namespace velmur_app
