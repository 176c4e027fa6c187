#include "velmur_speech_provider/velmur_speech_audio_unit.hpp"

#include <unistd.h>

#include <future>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "speech_core/audio_pipe.hpp"
#include "speech_core/native_engine.hpp"
#include "speech_core/request_error.hpp"
#include "speech_core/speech_request.hpp"
#include "speech_core/voice_resources.hpp"
#include "velmur_tts/velmur_error.hpp"

namespace velmur_speech_provider {

namespace sp = platform::speech_provider;

namespace {

constexpr std::int64_t kPipeCapacity = 48000;  // two seconds at 24 kHz

// The file manager's readability test: the model folder counts as installed
// once its manifest can be read.
bool isReadable(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// A folder as a message names it: without the trailing separator that the
// shared voice folder comes with.
std::string shown(const std::filesystem::path& folder) {
  return (folder.has_filename() ? folder : folder.parent_path()).string();
}

// Why a folder serves no model, naming where the unit looked and the cure.
std::string missingModel(const std::filesystem::path& folder) {
  constexpr std::string_view cure =
      "; prepare them with velmur-prepare-voices, or by starting the settings window (Velmur for Mac)";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    return "no model folder at " + shown(folder) + ": the Velmur voices are not installed" + std::string(cure);
  }
  return "the model folder " + shown(folder) + " has no readable bundle.json: the Velmur voices are not installed" +
         std::string(cure);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::string describe(const std::exception& e) {
  if (const auto* d = dynamic_cast<const voice_catalog::DomainError*>(&e)) return d->localizedDescription();
  return e.what();
}

}  // namespace

std::string providerLocale(const std::string& catalogLocale) {
  return catalogLocale == "characters" || catalogLocale == "en" ? "en-US" : catalogLocale;
}

// One request's task: its cancellation and its end, which the next request
// waits for.
struct VelmurSpeechAudioUnit::RequestTask {
  std::stop_source stop;
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
};

VelmurSpeechAudioUnit::VelmurSpeechAudioUnit(const sp::AudioComponentDescription& description,
                                             InstantiationOptions options)
    : SpeechSynthesisProviderAudioUnit(description),
      options_(std::move(options)),
      bus_(std::make_shared<sp::AudioUnitBus>(sp::AudioFormat{24000.0, 1})),
      pipe_(std::make_shared<speech_core::AudioPipe>(kPipeCapacity)),
      logger_("com.tarvo.velmurmac", "provider") {
  buses_ = sp::AudioUnitBusArray{bus_};
  // Until the first request every render reports completion at once.
  pipe_->finish(false);
  logger_.debug("Provider initialized");
}

VelmurSpeechAudioUnit::~VelmurSpeechAudioUnit() {
  logger_.debug("Provider released");
  pipe_->finish(true);
  if (task_) task_->stop.request_stop();
}

const std::vector<voice_catalog::VoiceDefinition>& VelmurSpeechAudioUnit::catalog() const {
  return options_.catalog ? options_.catalog() : voice_catalog::voiceCatalog();
}

sp::AudioUnitBusArray VelmurSpeechAudioUnit::outputBusses() { return buses_.value_or(sp::AudioUnitBusArray{}); }

std::vector<sp::ProviderVoice> VelmurSpeechAudioUnit::speechVoices() {
  std::optional<std::string> missing;
  try {
    const auto folder = voice_catalog::sharedVoiceFolder();
    if (!isReadable(folder / "bundle.json")) missing = missingModel(folder);
  } catch (const std::exception& e) {
    missing = describe(e);
  }
  sayMissing(missing ? "No voices: " + *missing : std::string());
  if (missing) return {};
  std::vector<sp::ProviderVoice> voices;
  for (const auto& entry : catalog()) {
    const auto locale = providerLocale(entry.locale);
    voices.push_back({"Velmur " + entry.name, entry.id(), {locale}, {locale}});
  }
  return voices;
}

void VelmurSpeechAudioUnit::sayMissing(std::string line) {
  std::lock_guard lock(missingMutex_);
  if (line == missingSaid_) return;
  if (!line.empty()) logger_.error(line);
  missingSaid_ = std::move(line);
}

void VelmurSpeechAudioUnit::setSpeechVoices(std::vector<sp::ProviderVoice>) {}

sp::RenderBlock VelmurSpeechAudioUnit::internalRenderBlock() {
  return [this](sp::RenderActionFlags& actionFlags, const sp::AudioTimeStamp&, std::uint32_t frameCount,
                std::int64_t, sp::AudioBufferList& outputData) -> sp::OSStatus {
    if (outputData.buffers.empty() || outputData.buffers.front().data == nullptr) return sp::kParamErr;
    std::shared_ptr<speech_core::AudioPipe> pipe;
    {
      std::lock_guard lock(state_);
      pipe = pipe_;
    }
    auto& buffer = outputData.buffers.front();
    const auto result = pipe->read(static_cast<float*>(buffer.data), frameCount);
    buffer.byteSize = std::uint32_t(result.copied) * sizeof(float);
    if (result.complete) actionFlags |= sp::kRenderOfflineComplete;
    return sp::kNoErr;
  };
}

void VelmurSpeechAudioUnit::synthesizeSpeechRequest(const sp::ProviderRequest& request) {
  // The shared voice folder's file-system checks and the catalogue's first
  // load run before state is taken: a render waiting for state would
  // otherwise stall the audio behind them.
  bool hasEngine = false;
  {
    std::lock_guard lock(state_);
    hasEngine = engine_ != nullptr;
  }
  std::optional<std::filesystem::path> models;
  std::string modelsError;
  if (!hasEngine) {
    try {
      auto folder = voice_catalog::sharedVoiceFolder();
      if (isReadable(folder / "bundle.json")) {
        models = std::move(folder);
      } else {
        modelsError = missingModel(folder);
      }
    } catch (const std::exception& e) {
      modelsError = describe(e);
    }
  }
  const auto& voices = catalog();

  std::lock_guard lock(state_);
  const std::int64_t number = ++sequence_;
  logger_.debug("Request " + std::to_string(number) + " received");
  pipe_->finish(true);
  if (task_) task_->stop.request_stop();
  auto pipe = std::make_shared<speech_core::AudioPipe>(kPipeCapacity);
  pipe_ = pipe;

  const auto endEarly = [&](const std::string& description) {
    pipe->finish(false);
    logger_.error("Speech request could not start: " + description);
  };

  try {
    if (!engine_) {
      if (!models) return endEarly(modelsError);
      engine_ = std::make_shared<speech_core::NativeEngine>(*models);
      modelsFolder_ = std::move(*models);
    }
    auto parsed = speech_core::SpeechRequest::parse(request.ssmlRepresentation);

    // The first entry that matches exactly or as a suffix wins, in catalogue order.
    const voice_catalog::VoiceDefinition* entry = nullptr;
    for (const auto& v : voices) {
      const auto id = v.id();
      if (request.voice.identifier == id || request.voice.identifier.ends_with(id)) {
        entry = &v;
        break;
      }
    }
    if (!entry) return endEarly(speech_core::RequestError::modelUnavailable().what());

    auto task = std::make_shared<RequestTask>();
    platform::dispatch::startTask(
        "velmur-request",
        [logger = logger_, number, previous = task_, parsed = std::move(parsed), engine = engine_,
         folder = modelsFolder_, name = entry->name, locale = entry->locale, pipe, task]() mutable {
          logger.debug("Request " + std::to_string(number) + " waiting for predecessor");
          if (previous) previous->done.wait();
          previous.reset();
          logger.debug("Request " + std::to_string(number) + " predecessor finished");
          try {
            if (task->stop.stop_requested()) throw velmur_tts::CancellationError();
            if (!parsed.text.empty()) {
              logger.debug("Request " + std::to_string(number) + " native start");
              const auto language = providerLocale(locale).substr(0, 2);
              // A pipe that refuses audio has been ended (a newer request, a
              // cancellation, or a render that stopped waiting): stop
              // generating rather than speak the rest of the text into it.
              auto onAudio = [pipe, stop = task->stop](std::vector<float> samples) mutable {
                if (!pipe->push(samples)) stop.request_stop();
              };
              // A model folder may lack catalogue voices (velmur-export writes
              // its checkpoint's): such a request speaks with the model's
              // first voice rather than not at all.
              std::string voice = name;
              const auto available = engine->ready().get().voices;
              if (!speech_core::VoiceResources::resolve(name, available) && !available.empty()) {
                voice = available.front();
                logger.error("The voice " + name + " is not in the model at " + shown(folder) + " (it holds " +
                             joined(available) + "): speaking with " + voice);
              }
              engine->speak(std::move(parsed), voice, language, std::move(onAudio), task->stop.get_token()).get();
              logger.debug("Request " + std::to_string(number) + " native finished");
            }
          } catch (const velmur_tts::CancellationError&) {
          } catch (const std::exception& e) {
            logger.error("Speech generation failed: " + describe(e));
          }
          pipe->finish(false);
          logger.debug("Request " + std::to_string(number) + " task finished");
          task->finished.set_value();
        });
    task_ = std::move(task);
  } catch (const std::exception& e) {
    endEarly(describe(e));
  }
}

void VelmurSpeechAudioUnit::cancelSpeechRequest() {
  std::lock_guard lock(state_);
  logger_.debug("Request " + std::to_string(sequence_) + " cancelled");
  pipe_->finish(true);
  if (task_) task_->stop.request_stop();
}

}  // namespace velmur_speech_provider
