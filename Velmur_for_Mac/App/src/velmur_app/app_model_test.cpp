#include "velmur_app/app_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/trace.hpp"
#include "platform/dispatch.hpp"
#include "speech_core/voice_resources.hpp"
#include "velmur_app/testing/fake_synthesizer.hpp"
#include "velmur_app/testing/main_queue.hpp"
#include "velmur_app/window_rules.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/folder_tree.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_tts/velmur_models.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace velmur_app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeSynthesizer;
using testing::MainQueue;
using voice_catalog::VoiceDefinition;

const std::string kModelUnavailable = "The operation couldn't be completed. (SpeechCore.RequestError error 1.)";
const std::vector<std::string> kFiveLanguages = {"en", "fr", "de", "es", "pt"};

std::vector<VoiceDefinition> sampleCatalog() {
  // Sorted as the catalogue loader leaves it: by locale, then name.
  return {{"Alba", "characters"}, {"Freya", "en-GB"}, {"Oscar", "en-GB"}, {"Freya", "en-US"},
          {"Zoë", "fr-FR"}};
}

// A synthesizer whose end the test sees: the model closes it after asking the
// preparation to stop and before waiting for it.
class ClosingSynthesizer final : public SpeechSynthesizer {
 public:
  explicit ClosingSynthesizer(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  ~ClosingSynthesizer() override {
    if (onClose_) onClose_();
  }
  SystemVoices availableVoices() override { return {}; }
  void speak(std::shared_ptr<Utterance>) override {}
  void stopSpeaking() override {}
  void updateSpeechVoices() override {}

 private:
  std::function<void()> onClose_;
};

// An engine load that waits to be released (for good when it never is).
struct LoadGate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

std::shared_ptr<LoadGate> blockEngineLoads() {
  auto gate = std::make_shared<LoadGate>();
  vtts_fake::Settings settings;
  settings.onCall = [gate](std::string_view entry) {
    if (!entry.starts_with("new ")) return;
    gate->entered.set_value();
    gate->released.wait();
  };
  vtts_fake::reset(std::move(settings));
  return gate;
}

// The provider's voice as the speech service lists it.
SystemVoice systemVoice(const std::string& name, std::string prefix = "speechd/velmur/") {
  return {prefix + VoiceDefinition{name, ""}.id(), name, "en"};
}

class AppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "Velmur for Mac.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    fs::create_directories(bundle_ / "Contents" / "Resources");
    shared_ = dir_ / "group" / "Models" / "";
    vtts_fake::reset();
  }
  void TearDown() override {
    model_.reset();
    queue_->runPending();
    vtts_fake::waitUntilAllFreed();
  }

  // The bundle's model folder: engine voice files (a name or a voice key) and
  // the languages the engine reports; a manifest the model store accepts.
  void writeModels(const std::vector<std::string>& voices, const std::vector<std::string>& languages,
                   std::string extra = "") {
    const fs::path models = bundle_ / "Contents" / "Resources" / "Models";
    vtts_fake::writeModelFolder(models, voices, {});
    std::string list;
    for (const auto& l : languages) list += (list.empty() ? "\"" : ",\"") + l + "\"";
    std::ofstream(models / "bundle.json") << R"({"built":1,"files":[],"languages":[)" << list << "]" << extra << "}";
  }

  void makeModel(std::vector<VoiceDefinition> catalog = sampleCatalog()) {
    AppModelConfig config;
    config.bundle = MainBundle(bundle_);
    config.catalog = std::move(catalog);
    config.sharedVoiceFolder = [this] {
      if (sharedUnavailable_) throw voice_catalog::DomainError("VelmurMac", 1, "The shared voice folder is unavailable.");
      return shared_;
    };
    config.openFile = [this](const fs::path& p) {
      opened_.push_back(p);
      return openerFound_;
    };
    model_ = std::make_unique<AppModel>(queue_, std::make_unique<FakeSynthesizer>(synth_), std::move(config));
  }

  // A one-voice model that waits for its preparation at most preparationClose
  // as it goes; onClose runs as it closes its synthesizer.
  void makeClosingModel(std::chrono::milliseconds preparationClose, std::function<void()> onClose = {}) {
    AppModelConfig config;
    config.bundle = MainBundle(bundle_);
    config.catalog = {{"Alba", "characters"}};
    config.sharedVoiceFolder = [this] { return shared_; };
    config.preparationClose = preparationClose;
    model_ = std::make_unique<AppModel>(queue_, std::make_unique<ClosingSynthesizer>(std::move(onClose)),
                                        std::move(config));
  }

  // Runs the main actor until preparation has an outcome.
  void prepare() {
    ASSERT_TRUE(queue_->runUntil([this] { return model_->status() != AppModel::kPreparingStatus; }));
  }

  // A model over a synthesizer of the fixture's state, prepared; the
  // synthesizer it owns, for the calls it saw.
  FakeSynthesizer* makePreparedModel() {
    auto owned = std::make_unique<FakeSynthesizer>(synth_);
    FakeSynthesizer* synth = owned.get();
    AppModelConfig config;
    config.bundle = MainBundle(bundle_);
    config.catalog = sampleCatalog();
    config.sharedVoiceFolder = [this] { return shared_; };
    model_ = std::make_unique<AppModel>(queue_, std::move(owned), std::move(config));
    prepare();
    return synth;
  }

  std::vector<std::string> synthCalls() {
    std::lock_guard lock(synth_->mutex);
    return synth_->calls;
  }

  velmur::testing::TempDir temp_{"velmur-app"};
  const fs::path dir_ = temp_.path();
  fs::path bundle_, shared_;
  bool sharedUnavailable_ = false;
  bool openerFound_ = true;
  std::vector<fs::path> opened_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::shared_ptr<FakeSynthesizer::State> synth_ = std::make_shared<FakeSynthesizer::State>();
  std::unique_ptr<AppModel> model_;
};

TEST_F(AppModelTest, StartsPreparingWithTheInitialFieldsAndWaitsForTheMainActor) {
  writeModels({"Alba"}, kFiveLanguages);
  makeModel();
  // Nothing has run yet: creation only posted the preparation.
  EXPECT_EQ(model_->status(), "Preparing voices...");
  EXPECT_FALSE(model_->ready());
  EXPECT_FALSE(model_->speaking());
  EXPECT_EQ(model_->locale(), "en-GB");
  EXPECT_EQ(model_->selectedName(), "Freya");
  EXPECT_EQ(model_->text(), "Hello. This is Velmur speaking on your Mac.");
  EXPECT_TRUE(vtts_fake::entries().empty());
  EXPECT_FALSE(fs::exists(shared_));
}

TEST_F(AppModelTest, PreparationInstallsChecksReleasesAndRefreshesTheSystemVoices) {
  // Voices by plain name and by voice key; five languages.
  writeModels({"Alba", "Freya", "Oscar", speech_core::voiceKey("Zoë")}, kFiveLanguages);
  base::trace::Capture capture;
  makeModel();
  prepare();

  EXPECT_TRUE(model_->ready());
  EXPECT_EQ(model_->status(), "Ready: 5 voices, five languages.");
  EXPECT_THAT(synthCalls(), ElementsAre("update"));
  // Installed into the shared folder; the engine was opened on the copy and released.
  EXPECT_TRUE(fs::exists(shared_ / "voices" / "Oscar.safetensors"));
  vtts_fake::waitUntilAllFreed();
  const auto entries = vtts_fake::entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), "new " + shared_.string());
  EXPECT_EQ(entries.back(), "free");
  // The log carries the real count.
  std::vector<std::string> logged;
  for (const auto& r : capture.events("com.tarvo.velmurmac/app")) logged.push_back(r.message);
  EXPECT_THAT(logged, ElementsAre("Model preparation complete; 5 voices are ready"));
}

TEST_F(AppModelTest, PreparationOutcomes) {
  const std::string kVelmurError = "The operation couldn't be completed. (VelmurTTS.VelmurError error 1.)";
  struct Case {
    std::string name;
    std::vector<VoiceDefinition> catalog;
    std::vector<std::string> engineVoices;
    std::vector<std::string> languages;
    std::string status;  // after preparation
    std::function<void()> arrange = {};
  } cases[] = {
      {"empty catalogue, five languages", {}, {}, kFiveLanguages, "Ready: 0 voices, five languages."},
      {"four languages", sampleCatalog(), {"Alba", "Freya", "Oscar", "Zoë"}, {"en", "fr", "de", "es"},
       "Voices could not be prepared: " + kModelUnavailable},
      {"six languages", sampleCatalog(), {"Alba", "Freya", "Oscar", "Zoë"}, {"en", "fr", "de", "es", "pt", "it"},
       "Voices could not be prepared: " + kModelUnavailable},
      {"a catalogue voice the engine lacks", sampleCatalog(), {"Alba", "Freya", "Zoë"}, kFiveLanguages,
       "Voices could not be prepared: " + kModelUnavailable},
      {"no Models resource", sampleCatalog(), {}, kFiveLanguages, "Voices could not be prepared: " + kModelUnavailable,
       [this] { fs::remove_all(bundle_ / "Contents" / "Resources" / "Models"); }},
      {"shared folder unavailable", sampleCatalog(), {}, kFiveLanguages,
       "Voices could not be prepared: The shared voice folder is unavailable.",
       [this] { sharedUnavailable_ = true; }},
      {"model folder without manifest", sampleCatalog(), {}, kFiveLanguages,
       "Voices could not be prepared: " + kVelmurError,
       [this] { fs::remove(bundle_ / "Contents" / "Resources" / "Models" / "bundle.json"); }},
      {"engine does not load", {}, {}, kFiveLanguages, "Voices could not be prepared: " + kVelmurError,
       [this] {
         // The store accepts it, the engine refuses its language list.
         std::ofstream(bundle_ / "Contents" / "Resources" / "Models" / "bundle.json")
             << R"({"built":1,"files":[],"languages":5})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_ / "Contents" / "Resources" / "Models");
    fs::remove_all(dir_ / "group");
    sharedUnavailable_ = false;
    synth_->calls.clear();
    writeModels(c.engineVoices, c.languages);
    if (c.arrange) c.arrange();
    base::trace::Capture capture;
    makeModel(c.catalog);
    prepare();
    EXPECT_EQ(model_->status(), c.status);
    const bool ok = c.status.starts_with("Ready");
    EXPECT_EQ(model_->ready(), ok);
    EXPECT_EQ(synthCalls(), ok ? std::vector<std::string>{"update"} : std::vector<std::string>{});
    const auto logged = capture.events("com.tarvo.velmurmac/app");
    ASSERT_EQ(logged.size(), 1u);
    if (ok) {
      EXPECT_EQ(logged[0].level, base::trace::Level::Info);
    } else {
      EXPECT_EQ(logged[0].level, base::trace::Level::Error);
      EXPECT_EQ(logged[0].message,
                "Model preparation failed: " + c.status.substr(std::string("Voices could not be prepared: ").size()));
    }
    model_.reset();
    queue_->runPending();
    vtts_fake::waitUntilAllFreed();
  }
}

TEST_F(AppModelTest, ListsLanguagesAndRechoosesTheVoiceWhenTheLocaleChanges) {
  writeModels({}, {});
  makeModel();
  EXPECT_THAT(model_->languages(), ElementsAre("characters", "en-GB", "en-US", "fr-FR"));
  EXPECT_THAT(model_->localeVoices(), ElementsAre(VoiceDefinition{"Freya", "en-GB"}, VoiceDefinition{"Oscar", "en-GB"}));

  struct Case {
    std::string selected, locale, want;
  } cases[] = {
      {"Freya", "en-US", "Freya"},   // the new locale has a voice of that name
      {"Oscar", "en-US", "Freya"},   // it does not: its first voice
      {"Oscar", "fr-FR", "Zoë"},
      {"Freya", "xx-XX", ""},        // a locale without voices
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected + " -> " + c.locale);
    model_->setSelectedName(c.selected);
    model_->setLocale(c.locale);
    model_->localeChanged();
    EXPECT_EQ(model_->selectedName(), c.want);
  }
}

TEST_F(AppModelTest, SpeaksWithTheFirstSystemVoiceEndingInTheProvidersIdentifier) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {{"other.voice.Freya", "Freya", "en"},
                    systemVoice("Oscar"),
                    {VoiceDefinition{"Freya", ""}.id(), "Freya", "en"},
                    systemVoice("Freya", "second/")};
  makeModel();
  prepare();
  int changes = 0;
  model_->setOnChange([&] { ++changes; });

  model_->speak();
  EXPECT_TRUE(model_->speaking());
  EXPECT_EQ(model_->status(), "Speaking with Freya.");
  EXPECT_GT(changes, 0);
  // The exact identifier comes first in the system's order and wins.
  EXPECT_THAT(synthCalls(), ElementsAre("update", "stop",
                                        "speak com.tarvo.velmurmac.voice.Freya Hello. This is Velmur speaking on your Mac."));

  // A prefixed identifier is accepted too; a name needing encoding is matched encoded.
  synth_->voices = {systemVoice("Zoë", "speech-dispatcher/velmur/")};
  model_->setLocale("fr-FR");
  model_->localeChanged();
  model_->setText("Bonjour.");
  model_->speak();
  queue_->runPending();
  EXPECT_EQ(model_->status(), "Speaking with Zoë.");
  EXPECT_EQ(synthCalls().back(), "speak speech-dispatcher/velmur/com.tarvo.velmurmac.voice.Zoë Bonjour.");
  EXPECT_TRUE(model_->speaking());
}

TEST_F(AppModelTest, ReportsAVoiceTheSystemHasNotRegistered) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  struct Case {
    std::string name;
    std::vector<VoiceDefinition> catalog;
    std::vector<SystemVoice> system;
  } cases[] = {
      // The initial selection is not checked against the catalogue.
      {"initial voice not in the catalogue", {{"Alba", "characters"}}, {systemVoice("Freya")}},
      {"system lacks the voice", sampleCatalog(), {systemVoice("Oscar")}},
      // Only a suffix counts, not a prefix or a part.
      {"identifier with a suffix", sampleCatalog(), {{VoiceDefinition{"Freya", ""}.id() + ".2", "Freya", "en"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synth_->voices = c.system;
    makeModel(c.catalog);
    model_->speak();
    EXPECT_FALSE(model_->speaking());
    EXPECT_EQ(model_->status(), "The system has not registered this voice yet. Refresh voices and try again.");
    model_.reset();
    queue_->runPending();
    vtts_fake::waitUntilAllFreed();
  }
}

TEST_F(AppModelTest, TestVoiceAndRefreshSayWhyTheSpeechServiceCannotBeReached) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  makeModel();
  prepare();
  struct Case {
    std::string name;
    std::function<void()> press;
    std::vector<std::string> calls;  // what reached the synthesizer
    std::string statusWhenReachable;
  } cases[] = {
      {"Test Voice", [this] { model_->speak(); }, {"stop"}, "Speaking with Freya."},
      {"Refresh Voices", [this] { model_->refreshVoices(); }, {"update"}, "Voice list refreshed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_->stop();
    synth_->unreachable = SpeechServiceError{"Error: Can't connect to unix socket /run/x/speechd.sock: No such file",
                                             "Start a sound server, then try again."};
    synth_->calls.clear();
    base::trace::Capture capture;
    c.press();
    EXPECT_EQ(model_->status(),
              "The speech service could not be reached: Error: Can't connect to unix socket /run/x/speechd.sock: "
              "No such file. Start a sound server, then try again.");
    EXPECT_FALSE(model_->speaking());
    EXPECT_EQ(synthCalls(), c.calls);
    const auto logged = capture.events("com.tarvo.velmurmac/app");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, base::trace::Level::Error);
    EXPECT_THAT(logged[0].message, ::testing::HasSubstr("/run/x/speechd.sock"));

    // Reachable again: the texts of their own cases.
    synth_->unreachable.reset();
    c.press();
    EXPECT_EQ(model_->status(), c.statusWhenReachable);
  }
}

TEST_F(AppModelTest, FinishCancelAndStopFollowTheCurrentUtteranceOnly) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  FakeSynthesizer* synth = makePreparedModel();

  // Speaking again stops the first utterance; its late cancel leaves the new one alone.
  model_->speak();
  model_->speak();
  queue_->runPending();
  EXPECT_TRUE(model_->speaking());
  EXPECT_EQ(model_->status(), "Speaking with Freya.");

  // The end of the current one: "Ready.".
  synth->finishFirst();
  queue_->runPending();
  EXPECT_FALSE(model_->speaking());
  EXPECT_EQ(model_->status(), "Ready.");

  // Stop keeps the status line; the cancel that follows changes nothing more.
  model_->speak();
  model_->stop();
  queue_->runPending();
  EXPECT_FALSE(model_->speaking());
  EXPECT_EQ(model_->status(), "Speaking with Freya.");

  // A finish that arrives after stop belongs to no current utterance.
  model_->speak();
  synth_->speaking.push_back(std::make_shared<Utterance>("old", systemVoice("Freya")));
  std::rotate(synth_->speaking.begin(), synth_->speaking.end() - 1, synth_->speaking.end());
  synth->finishFirst();
  queue_->runPending();
  EXPECT_TRUE(model_->speaking());
  EXPECT_EQ(model_->status(), "Speaking with Freya.");

  // A cancel of the current one clears speaking and keeps the status.
  synth->stopSpeaking();
  queue_->runPending();
  EXPECT_FALSE(model_->speaking());
  EXPECT_EQ(model_->status(), "Speaking with Freya.");
}

TEST_F(AppModelTest, TestVoiceSaysWhenTheServiceDoesNotAnswerNoSoundServerRunsOrNothingWasHeard) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  using Kind = SpeechServiceError::Kind;
  FakeSynthesizer* synth = makePreparedModel();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool spoken;  // the sentence went to the service
    std::string status;
  } cases[] = {
      {"the service does not answer",
       [&] { synth_->unreachable = SpeechServiceError{"it did not reply within 10 s", "End it.", Kind::notAnswering}; },
       false, "The speech service does not answer: it did not reply within 10 s. End it."},
      {"no sound server",
       [&] { synth_->noSoundServer = SpeechServiceError{"PulseAudio says: Connection refused", "Start one.",
                                                        Kind::noSoundServer}; },
       false, "No sound server is running, so nothing would be heard: PulseAudio says: Connection refused. Start one."},
      {"not heard", [] {}, true, "Nothing was heard: it could not open the sound device. Start a sound server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synth_->unreachable.reset();
    synth_->noSoundServer.reset();
    synth_->calls.clear();
    c.arrange();
    base::trace::Capture capture;
    model_->speak();
    if (c.spoken) {
      EXPECT_EQ(model_->status(), "Speaking with Freya.");
      synth->failFirst({"it could not open the sound device", "Start a sound server.", Kind::notHeard});
      queue_->runPending();
    }
    EXPECT_EQ(model_->status(), c.status);
    EXPECT_FALSE(model_->speaking());
    EXPECT_EQ(synthCalls().size(), c.spoken ? 2u : 1u);  // "stop", and the sentence when it went
    const auto logged = capture.events("com.tarvo.velmurmac/app");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, base::trace::Level::Error);
  }
}

TEST_F(AppModelTest, AnAnswerThatComesAfterStopOrALaterTestChangesNothing) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  FakeSynthesizer* synth = makePreparedModel();
  synth_->deferAnswers = true;
  const std::string ready = model_->status();

  // Asked, not yet answered: under way (Stop ends it), the status as it was.
  model_->speak();
  EXPECT_TRUE(model_->speaking());
  EXPECT_TRUE(enabledControls(*model_, false).stop);
  EXPECT_EQ(model_->status(), ready);
  model_->stop();
  synth->answerVoices();
  queue_->runPending();
  EXPECT_FALSE(model_->speaking());
  EXPECT_EQ(model_->status(), ready);

  // Two clicks: only the second one speaks.
  model_->speak();
  model_->speak();
  synth->answerVoices();
  queue_->runPending();
  EXPECT_EQ(model_->status(), "Speaking with Freya.");
  EXPECT_TRUE(model_->speaking());
  const auto calls = synthCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("speak "); }), 1);

  // A refresh is answered when the answer comes.
  model_->refreshVoices();
  EXPECT_EQ(model_->status(), "Speaking with Freya.");
  synth->answerVoices();
  queue_->runPending();
  EXPECT_EQ(model_->status(), "Voice list refreshed.");
}

// A failed answer is as stale as a good one once Stop or a later click came:
// no status, no log line, no change to Speaking.
TEST_F(AppModelTest, AFailedAnswerThatComesAfterStopOrALaterClickChangesNothing) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  FakeSynthesizer* synth = makePreparedModel();
  using Kind = SpeechServiceError::Kind;
  const SpeechServiceError unreachable{"Error: Can't connect to unix socket", "Start it.", Kind::unreachable};
  const SpeechServiceError noSound{"PulseAudio says: Connection refused", "Start one.", Kind::noSoundServer};
  const SpeechServiceError notHeard{"it could not open the sound device", "Start a sound server.", Kind::notHeard};
  // The utterance handed to the synthesizer last.
  const auto spoken = [this] {
    std::lock_guard lock(synth_->mutex);
    return synth_->speaking.empty() ? nullptr : synth_->speaking.back();
  };
  std::shared_ptr<Utterance> first;
  struct Case {
    std::string name;
    std::function<void()> arrange;  // a request, then what makes its answer stale
    std::function<void()> fail;     // the stale request's failed answer
    std::function<void()> then = {};  // a later request's answer, which still counts
    std::string finalStatus = {};
  } cases[] = {
      {"voice list, after Stop",
       [&] {
         synth_->deferAnswers = true;
         model_->speak();
         model_->stop();
       },
       [&] { EXPECT_TRUE(synth->answerVoiceList(0, std::unexpected(unreachable))); }},
      {"voice list, after a later click still waiting",
       [&] {
         synth_->deferAnswers = true;
         model_->speak();
         model_->speak();
       },
       [&] { EXPECT_TRUE(synth->answerVoiceList(0, std::unexpected(unreachable))); },
       [&] { EXPECT_TRUE(synth->answerVoiceList(0, synth->availableVoices())); }, "Speaking with Freya."},
      {"voice list, after a later click answered",
       [&] {
         synth_->deferAnswers = true;
         model_->speak();
         model_->speak();
         EXPECT_TRUE(synth->answerVoiceList(1, synth->availableVoices()));
         queue_->runPending();
         EXPECT_EQ(model_->status(), "Speaking with Freya.");
       },
       [&] { EXPECT_TRUE(synth->answerVoiceList(0, std::unexpected(unreachable))); }},
      {"sound server check, after Stop",
       [&] {
         synth_->deferSoundChecks = true;
         model_->speak();
         model_->stop();
       },
       [&] { EXPECT_TRUE(synth->answerSoundCheck(0, noSound)); }},
      {"sound server check, after a later click still waiting",
       [&] {
         synth_->deferSoundChecks = true;
         model_->speak();
         model_->speak();
       },
       [&] { EXPECT_TRUE(synth->answerSoundCheck(0, noSound)); },
       [&] { EXPECT_TRUE(synth->answerSoundCheck(0, std::nullopt)); }, "Speaking with Freya."},
      {"not heard, after Stop",
       [&] {
         model_->speak();
         first = spoken();
         EXPECT_NE(first, nullptr);
         model_->stop();
       },
       [&] { std::thread([&] { model_->didFail(first, notHeard); }).join(); }},
      {"not heard, after a later click",
       [&] {
         model_->speak();
         first = spoken();
         EXPECT_NE(first, nullptr);
         model_->speak();
         EXPECT_NE(spoken(), first);
       },
       [&] { std::thread([&] { model_->didFail(first, notHeard); }).join(); }},
      {"refreshed voice list, after a later refresh answered",
       [&] {
         synth_->deferAnswers = true;
         model_->refreshVoices();
         model_->refreshVoices();
         EXPECT_TRUE(synth->answerVoiceList(1, synth->availableVoices()));
         queue_->runPending();
         EXPECT_EQ(model_->status(), "Voice list refreshed.");
       },
       [&] { EXPECT_TRUE(synth->answerVoiceList(0, std::unexpected(unreachable))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_->stop();
    {
      std::lock_guard lock(synth_->mutex);
      synth_->deferAnswers = false;
      synth_->deferSoundChecks = false;
      synth_->waiting.clear();
      synth_->waitingChecks.clear();
    }
    queue_->runPending();
    c.arrange();
    queue_->runPending();
    const std::string status = model_->status();
    const bool speaking = model_->speaking();
    int changes = 0;
    model_->setOnChange([&] { ++changes; });
    base::trace::Capture capture;
    c.fail();
    queue_->runPending();
    EXPECT_EQ(model_->status(), status);
    EXPECT_EQ(model_->speaking(), speaking);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(capture.events("com.tarvo.velmurmac/app").empty());
    model_->setOnChange(nullptr);
    if (c.then) {
      c.then();
      queue_->runPending();
      EXPECT_EQ(model_->status(), c.finalStatus);
      EXPECT_TRUE(model_->speaking());
    }
    first.reset();
  }
}

// The synthesizer's threads may still call back while the model goes: each
// callback reads the model's liveness token, so the synthesizer and its
// threads go before it (ThreadSanitizer reports the race otherwise).
TEST_F(AppModelTest, CallbacksThatArriveWhileTheModelGoesDoNotRaceWithIt) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  FakeSynthesizer* synth = makePreparedModel();
  synth->callBackUntilDestroyed();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (synth->callbacks() < 100) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the synthesizer's thread made no callbacks";
    std::this_thread::yield();
  }
  model_.reset();
  // What they posted finds no model.
  EXPECT_GT(queue_->runPending(), 0);
}

TEST_F(AppModelTest, RefreshesVoicesAndOpensTheManualWhenThereIsOne) {
  writeModels({}, {});
  makeModel();
  model_->refreshVoices();
  EXPECT_EQ(model_->status(), "Voice list refreshed.");
  EXPECT_THAT(synthCalls(), ElementsAre("update"));

  model_->openManual();
  EXPECT_TRUE(opened_.empty());
  std::ofstream(bundle_ / "Contents" / "Resources" / "Manual.html") << "<html></html>";
  model_->openManual();
  EXPECT_THAT(opened_, ElementsAre(bundle_ / "Contents" / "Resources" / "Manual.html"));
  EXPECT_EQ(model_->status(), "Voice list refreshed.");
}

TEST_F(AppModelTest, SaysInTheStatusLineWhenNothingOpensTheManual) {
  writeModels({}, {});
  std::ofstream(bundle_ / "Contents" / "Resources" / "Manual.html") << "<html></html>";
  openerFound_ = false;
  base::trace::Capture capture;
  makeModel();
  int changes = 0;
  model_->setOnChange([&] { ++changes; });
  model_->openManual();
  EXPECT_THAT(opened_, ElementsAre(bundle_ / "Contents" / "Resources" / "Manual.html"));
  EXPECT_EQ(model_->status(), "The manual could not be opened: no application is set up to open HTML files.");
  EXPECT_EQ(changes, 1);
  const auto logged = capture.events("com.tarvo.velmurmac/app");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::trace::Level::Error);
}

// The model goes while its preparation is under way, before the engine load
// (the preparation held as it reads the bundle's manifest, through a FIFO) or
// during it. The first starts no load; either way the outcome comes after the
// model went and nothing is posted to the main actor.
TEST_F(AppModelTest, AModelReleasedDuringPreparationIgnoresItsOutcome) {
  using ::testing::Contains;
  using ::testing::Each;
  using ::testing::Not;
  using ::testing::StartsWith;
  const fs::path models = bundle_ / "Contents" / "Resources" / "Models";
  const struct Case {
    std::string name;
    bool isLoading;
  } cases[] = {
      {"before the engine load", false},
      {"while the engine loads", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "group");
    fs::remove_all(models);
    writeModels({"Alba"}, kFiveLanguages);
    std::function<void()> onClose;
    if (c.isLoading) {
      const auto gate = blockEngineLoads();
      onClose = [gate] { gate->release.set_value(); };
      makeClosingModel(std::chrono::minutes(2), std::move(onClose));
      ASSERT_TRUE(queue_->runNext());
      ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    } else {
      vtts_fake::reset();
      // Installed already, so that once it has the manifest the preparation
      // goes straight on to the load.
      velmur_tts::VelmurModels::install(models, shared_);
      const fs::path manifest = models / "bundle.json";
      const std::string text = velmur::testing::read_bytes(manifest);
      fs::remove(manifest);
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
      onClose = [manifest, text] { std::ofstream(manifest) << text; };
      makeClosingModel(std::chrono::minutes(2), std::move(onClose));
      ASSERT_TRUE(queue_->runNext());
    }
    model_.reset();
    EXPECT_THAT(platform::dispatch::finishThreads(std::chrono::minutes(2)), ::testing::IsEmpty());
    EXPECT_EQ(queue_->runPending(), 0);
    if (c.isLoading) {
      EXPECT_THAT(vtts_fake::entries(), Contains(StartsWith("new ")));
    } else {
      EXPECT_THAT(vtts_fake::entries(), Each(Not(StartsWith("new "))));
    }
    vtts_fake::waitUntilAllFreed();
  }
}

// Closing the window while the engine loads: a load that ends within the
// limit is waited for; one that does not is left behind and ends when it can.
// Either way its outcome goes to no one, not even to the main actor.
TEST_F(AppModelTest, AModelGoingWhileTheEngineLoadsWaitsAWhileThenLeavesTheLoadBehind) {
  using ::testing::Contains;
  using ::testing::HasSubstr;
  const struct Case {
    std::string name;
    bool releasedAsTheModelCloses;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"the load ends while the model waits", true, std::chrono::minutes(2)},
      {"the load outlasts the model", false, std::chrono::milliseconds(50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "group");
    writeModels({"Alba"}, kFiveLanguages);
    const auto gate = blockEngineLoads();
    std::function<void()> onClose;
    if (c.releasedAsTheModelCloses) onClose = [gate] { gate->release.set_value(); };
    makeClosingModel(c.limit, std::move(onClose));
    ASSERT_TRUE(queue_->runNext());
    ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);

    base::trace::Capture capture;
    model_.reset();
    std::vector<std::string> logged;
    for (const auto& r : capture.events("com.tarvo.velmurmac/app")) {
      logged.push_back(r.message);
      // The user closed the window: nothing failed.
      EXPECT_EQ(r.level, base::trace::Level::Warn) << r.message;
    }
    if (c.releasedAsTheModelCloses) {
      // The engine was opened (and listed what it has) before the model went.
      EXPECT_THAT(vtts_fake::entries(), Contains("languages"));
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_THAT(logged, ElementsAre(HasSubstr("left to end on its own")));
      gate->release.set_value();
    }
    vtts_fake::waitUntilAllFreed();
    EXPECT_THAT(platform::dispatch::finishThreads(std::chrono::minutes(2)), ::testing::IsEmpty());
    EXPECT_EQ(queue_->runPending(), 0);
  }
}

// Run by the next test in a process of its own: the model goes while the
// engine's load never returns, and the process ends as the window's does.
TEST_F(AppModelTest, DISABLED_EndsAsTheWindowDoesWhileTheEngineLoadsForGood) {
  writeModels({"Alba"}, kFiveLanguages);
  const auto gate = blockEngineLoads();
  makeClosingModel(std::chrono::milliseconds(50));
  ASSERT_TRUE(queue_->runNext());
  ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  model_.reset();
  // The fixture's end never comes: its folder goes now.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  const int status = platform::dispatch::endProcess(HasFailure() ? 1 : 0, std::chrono::milliseconds(200));
  ADD_FAILURE() << "the process went on, with status " << status;
}

// What the load of the next test uses: a function-local static that the
// loading thread makes, after anything the process registered for its exit
// before the load. Destroyed under the load, it lets the load go on with what
// is being freed, and says so.
struct UsedByTheLoad {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ~UsedByTheLoad() {
    std::fputs("a static the engine load uses was destroyed under it\n", stderr);
    release.set_value();
  }
};

constexpr int kExitStatus = 3;

// Run by the next test in a process of its own: a library ends the process
// through exit(), as Qt does from inside its main loop when the display goes,
// with the model standing and the engine's load blocked for good.
TEST_F(AppModelTest, DISABLED_EndsThroughExitWhileTheEngineLoadsForGood) {
  writeModels({"Alba"}, kFiveLanguages);
  std::promise<void> entered;
  vtts_fake::Settings settings;
  settings.onCall = [&entered](std::string_view entry) {
    if (!entry.starts_with("new ")) return;
    static UsedByTheLoad used;
    entered.set_value();
    used.released.wait();
  };
  vtts_fake::reset(std::move(settings));
  makeClosingModel(std::chrono::milliseconds(50));
  ASSERT_TRUE(queue_->runNext());
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  std::error_code ec;
  fs::remove_all(dir_, ec);
  std::exit(HasFailure() ? 1 : kExitStatus);
}

// Closed while it prepares the voices, or ended by exit() then, the window's
// process ends with its status: the load it cannot wait for is named (a
// warning: nothing failed) and left behind, not joined by static destruction
// while it uses what that frees.
TEST_F(AppModelTest, AProcessClosedWhileTheEngineLoadsEndsWithItsStatus) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  const struct Case {
    std::string test;
    int status;
  } cases[] = {
      {"AppModelTest.DISABLED_EndsAsTheWindowDoesWhileTheEngineLoadsForGood", 0},
      {"AppModelTest.DISABLED_EndsThroughExitWhileTheEngineLoadsForGood", kExitStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const fs::path out = dir_ / (c.test + ".out");
    const fs::path err = dir_ / (c.test + ".err");
    auto child = velmur::testing::ChildProcess::start(
        {fs::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests", "--gtest_filter=" + c.test},
        {.stdout_path = out, .stderr_path = err});
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait_for(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the process did not end; see " << dir_;
    EXPECT_EQ(*status, c.status) << "see " << dir_;
    // What it printed before it ended is all there.
    EXPECT_THAT(velmur::testing::read_bytes(out), HasSubstr("[ RUN      ] " + c.test));
    const std::string errors = velmur::testing::read_bytes(err);
    EXPECT_THAT(errors, HasSubstr("warning platform::dispatch: threads still running are left behind"));
    EXPECT_THAT(errors, HasSubstr("velmur-tts"));
    EXPECT_THAT(errors, Not(HasSubstr(" error ")));
    EXPECT_THAT(errors, Not(HasSubstr("destroyed under it")));
    EXPECT_THAT(errors, Not(HasSubstr("Sanitizer")));
  }
}

TEST_F(AppModelTest, EnableRulesFollowReadinessTextSpeakingAndTheUpdater) {
  writeModels({"Alba", "Freya", "Oscar", "Zoë"}, kFiveLanguages);
  synth_->voices = {systemVoice("Freya")};
  makeModel();
  auto e = enabledControls(*model_, false);
  // While preparing: only what needs voices is off.
  EXPECT_FALSE(e.testVoice);
  EXPECT_FALSE(e.refreshVoices);
  EXPECT_FALSE(e.stop);
  EXPECT_TRUE(e.openManual && e.language && e.voice && e.testText && e.updateFrequency && e.checkNow);
  EXPECT_FALSE(enabledControls(*model_, true).checkNow);

  prepare();
  e = enabledControls(*model_, false);
  EXPECT_TRUE(e.testVoice);
  EXPECT_TRUE(e.refreshVoices);
  model_->setText("");
  EXPECT_FALSE(enabledControls(*model_, false).testVoice);
  model_->setText("a");
  EXPECT_TRUE(enabledControls(*model_, false).testVoice);
  model_->speak();
  EXPECT_TRUE(enabledControls(*model_, false).stop);
  model_->stop();
  EXPECT_FALSE(enabledControls(*model_, false).stop);
}

TEST(LanguageLabel, NamesLocalesInTheUsersLanguage) {
  struct Case {
    std::string locale, want;
  } cases[] = {
      {"characters", "English Character Voices"},
      {"en", "English Character Voices"},
      {"en-GB", "English (United Kingdom)"},
      {"fr-FR", "French (France)"},
      {"pt-BR", "Portuguese (Brazil)"},
      {"qq-ZZ", "qq-ZZ"},  // no name for it: the code itself
      {"", ""},
  };
  // ICU reads the user's locale once, from LC_ALL/LANG; the test runs in English.
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(languageLabel(c.locale), c.want);
  }
  ::unsetenv("LC_ALL");
}

TEST(MainBundle, FindsResourcesInsideTheBundleOnly) {
  const velmur::testing::TempDir temp("velmur-bundle");
  const fs::path& dir = temp.path();
  const fs::path app = dir / "X.app";
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources" / "Models");
  std::ofstream(app / "Contents" / "Info.plist")
      << R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>1.4.2</string></dict></plist>)";
  std::ofstream(dir / "secret.html") << "x";
  const MainBundle bundle(app);
  EXPECT_EQ(bundle.resource("Models", ""), app / "Contents" / "Resources" / "Models");
  EXPECT_EQ(bundle.resource("Manual", "html"), std::nullopt);
  EXPECT_EQ(bundle.resource("../../../secret", "html"), std::nullopt);
  EXPECT_EQ(bundle.shortVersion(), "1.4.2");
  EXPECT_EQ(MainBundle(dir).shortVersion(), std::nullopt);
  EXPECT_EQ(MainBundle(dir).resource("secret", "html"), dir / "secret.html");
}

}  // namespace
}  // namespace velmur_app
