/*
 * Exercises the speech audio unit end to end against a fake synthesis engine. Each test points
 * XDG_DATA_HOME at a fresh temporary directory, resets the fake, and builds a new unit over a
 * three-entry catalogue. Speech goes in through synthesizeSpeechRequest and comes out by pulling
 * 480-frame blocks from the render block until it reports completion. Rendered audio is compared
 * with the fake's samples passed through a processor at rate, pitch and volume 1. The fake's call
 * log and captured trace events show what the engine was asked and what was logged.
 */
#include "velmur_speech_provider/velmur_speech_audio_unit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/trace.hpp"
#include "speech_core/speech_processor.hpp"
#include "velmur_speech_provider/audio_unit_factory.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace velmur_speech_provider {
namespace {

namespace fs = std::filesystem;
namespace sp = platform::speech_provider;
using voice_catalog::VoiceDefinition;

// Two entries with the same name give the same identifier: the first in
// catalogue order serves it.
const std::vector<VoiceDefinition>& testCatalog() {
  // A function-local static, so the reference handed out stays valid for the whole run.
  static const std::vector<VoiceDefinition> catalog = {
      {"Alba", "characters"}, {"Bruno", "de-DE"}, {"Bruno", "fr-FR"}};
  return catalog;
}

// Per the note on testCatalog, the identifier follows from the name alone, so the locale given
// here does not change the result.
std::string idOf(const std::string& name) { return VoiceDefinition{name, "en"}.id(); }

class AudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    models_ = home_ / "VELMURTEAM.group.com.tarvo.velmurmac" / "Models";
    // The default request yields 3 chunks of 480 samples, 1440 in all; tests that need other
    // lengths call reset again after SetUp.
    vtts_fake::reset({.chunkCount = 3, .chunkSamples = 480});
    unit_ = std::make_unique<VelmurSpeechAudioUnit>(sp::AudioComponentDescription{},
                                                    InstantiationOptions{.catalog = testCatalog});
  }
  void TearDown() override {
    // The unit goes before the wait, so the engines it opened can be released first.
    unit_.reset();
    vtts_fake::waitUntilAllFreed();
  }

  void installModel() { vtts_fake::writeModelFolder(models_, {"Alba", "Bruno"}, {"en", "de", "fr"}); }

  void request(const std::string& markup, const std::string& identifier) {
    // The identifier is the second field of the voice description; the other fields stay empty.
    unit_->synthesizeSpeechRequest({markup, {"", identifier, {}, {}}});
  }

  // Renders blocks of 480 frames until the unit reports completion.
  std::vector<float> renderAll() {
    auto render = unit_->internalRenderBlock();
    std::vector<float> out, block(480);
    // 480 floats, 1920 bytes, on one channel; the same list is reused for every block.
    sp::AudioBufferList list{{{1, 480 * sizeof(float), block.data()}}};
    // Bounds the loop at 10000 blocks, 4.8 million frames or 200 seconds at 24 kHz, so a unit that
    // never completes fails instead of hanging.
    for (int i = 0; i < 10000; ++i) {
      sp::RenderActionFlags flags = 0;
      EXPECT_EQ(render(flags, {}, 480, 0, list), sp::kNoErr);
      // The whole block is kept even on the last call, so the result is a multiple of 480 and its
      // tail is whatever the unit wrote as padding.
      out.insert(out.end(), block.begin(), block.end());
      if (flags & sp::kRenderOfflineComplete) return out;
    }
    ADD_FAILURE() << "no completion";
    return out;
  }

  // The fake engine's audio of one request, through a processor at rate,
  // pitch and volume 1, as the engine actor delivers it.
  static std::vector<float> expectedAudio(std::size_t chunks, std::size_t chunkSamples) {
    speech_core::SpeechProcessor processor(1, 1, 1);
    std::vector<float> out;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::vector<float> chunk(chunkSamples);
      // The sample index runs on across chunks (chunk 1 starts at 480), so the expected signal
      // continues without restarting per chunk.
      for (std::size_t i = 0; i < chunkSamples; ++i) chunk[i] = vtts_fake::sampleAt(c * chunkSamples + i);
      const auto processed = processor.process(chunk);
      out.insert(out.end(), processed.begin(), processed.end());
    }
    // The processor may hold samples back; finish releases them, and they count toward the
    // expected length.
    const auto tail = processor.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  static void expectAudio(const std::vector<float>& rendered, const std::vector<float>& want) {
    // Rendered audio may be longer only by padding; a non-empty want keeps the comparison from
    // passing with nothing checked.
    ASSERT_GE(rendered.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      // Past the end of the expected audio every sample must be exactly zero.
      ASSERT_EQ(rendered[i], i < want.size() ? want[i] : 0.0f) << "sample " << i;
    }
  }

  static bool spoke(std::string_view text) {
    const auto log = vtts_fake::entries();
    // The fake logs the plain text, markup stripped: "Hello <break/>world" is logged as "speak
    // Hello world".
    return std::find(log.begin(), log.end(), "speak " + std::string(text)) != log.end();
  }

  // Declared before home_, which is initialised from it; members are initialised in declaration
  // order.
  velmur::testing::TempDir temp_{"velmur-provider"};
  const fs::path home_ = temp_.path();
  fs::path models_;
  std::unique_ptr<VelmurSpeechAudioUnit> unit_;
};

TEST_F(AudioUnitTest, RenderBeforeAnyRequestIsCompleteSilence) {
  auto render = unit_->internalRenderBlock();
  // Filled with 7.0 so the check below proves the unit wrote silence rather than leaving the
  // buffer untouched.
  std::vector<float> block(480, 7.0f);
  sp::AudioBufferList list{{{1, 480 * sizeof(float), block.data()}}};
  // Flags already set on entry must survive: 0x4 goes in and 0x84 is expected back.
  sp::RenderActionFlags flags = 0x4;
  EXPECT_EQ(render(flags, {}, 480, 0, list), sp::kNoErr);
  EXPECT_EQ(flags, 0x84u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; }));
  // Cancelling with no request changes nothing.
  unit_->cancelSpeechRequest();
  // With nothing queued, completion comes on the first block, so exactly 480 samples.
  EXPECT_EQ(renderAll().size(), 480u);
}

TEST_F(AudioUnitTest, RenderWithoutAUsableBufferIsAParameterError) {
  auto render = unit_->internalRenderBlock();
  // One list with no buffers and one whose single buffer has zero bytes and no data; neither may
  // be rendered into.
  sp::AudioBufferList lists[] = {{}, {{{1, 0, nullptr}}}};
  for (auto& list : lists) {
    sp::RenderActionFlags flags = 0x4;
    EXPECT_EQ(render(flags, {}, 480, 0, list), sp::kParamErr);
    // On an error the flags are left as given.
    EXPECT_EQ(flags, 0x4u);
  }
}

TEST_F(AudioUnitTest, OneBusOf24kHzMono) {
  const auto busses = unit_->outputBusses();
  ASSERT_EQ(busses.size(), 1u);
  // At 24000 Hz the 480-frame blocks used here are 20 ms each.
  EXPECT_EQ(busses[0]->format().sampleRateHz, 24000.0);
  EXPECT_EQ(busses[0]->format().channelCount, 1u);
}

TEST_F(AudioUnitTest, VoicesAppearOnceTheModelFolderIsInstalled) {
  EXPECT_TRUE(unit_->speechVoices().empty());
  installModel();
  // Read again after installing; each catalogue entry, both Bruno entries included, then yields a
  // voice.
  unit_->setSpeechVoices({});
  const auto voices = unit_->speechVoices();
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].name, "Velmur Alba");
  EXPECT_EQ(voices[0].identifier, "com.tarvo.velmurmac.voice.Alba");
  EXPECT_EQ(voices[0].primaryLanguages, std::vector<std::string>{"en-US"});
  EXPECT_EQ(voices[0].supportedLanguages, std::vector<std::string>{"en-US"});
  EXPECT_EQ(voices[2].primaryLanguages, std::vector<std::string>{"fr-FR"});
}

// A host waiting for voices learns from the log why there are none and how
// to prepare them.
TEST_F(AudioUnitTest, WithoutAModelTheLogSaysWhereItLooked) {
  const std::string cure =
      "; prepare them with velmur-prepare-voices, or by starting the settings window (Velmur for Mac)";
  struct {
    const char* what;
    bool hasFolder;
    std::string want;
  } cases[] = {
      {"no folder", false,
       "No voices: no model folder at " + models_.string() + ": the Velmur voices are not installed" + cure},
      {"no bundle.json", true,
       "No voices: the model folder " + models_.string() + " has no readable bundle.json: the Velmur voices are not "
       "installed" + cure},
  };
  // The cases share one unit and run in order: the first finds no folder, the second an empty one
  // it created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hasFolder) fs::create_directories(models_);
    // A capture per case, so each sees exactly its own single error record.
    base::trace::Capture capture;
    EXPECT_TRUE(unit_->speechVoices().empty());
    const auto records = capture.events("com.tarvo.velmurmac/provider");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::trace::Level::Error);
    EXPECT_TRUE(records[0].message.starts_with(c.want)) << records[0].message;
  }
}

// A host asks for the voices with every message, a screen reader's with
// every key: what is missing is said once, and again when that changes or
// once the voices were back, with no restart in between.
TEST_F(AudioUnitTest, WithoutAModelTheLogSaysWhatIsMissingOnceUntilThatChanges) {
  const std::string noFolder = "No voices: no model folder at " + models_.string();
  const std::string noBundle = "No voices: the model folder " + models_.string() + " has no readable bundle.json";
  base::trace::Capture capture;
  // Twenty reads, from four threads at once.
  const auto readVoices = [&](std::size_t want) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(unit_->speechVoices().size(), want);
      });
    }
    for (auto& t : threads) t.join();
  };
  readVoices(0);
  fs::create_directories(models_);
  readVoices(0);
  installModel();
  readVoices(3);
  fs::remove_all(models_);
  readVoices(0);
  const auto records = capture.events("com.tarvo.velmurmac/provider");
  // Four states give three records: no folder, no bundle, nothing while the three voices are
  // present, and no folder again after removal.
  const std::vector<std::string> wantStarts = {noFolder, noBundle, noFolder};
  ASSERT_EQ(records.size(), wantStarts.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, base::trace::Level::Error);
    EXPECT_TRUE(records[i].message.starts_with(wantStarts[i])) << records[i].message;
  }
}

TEST_F(AudioUnitTest, RenderReportsHowMuchOfTheBlockIsAudio) {
  installModel();
  // 700 samples: the second block is part audio, part padding.
  vtts_fake::reset({.chunkCount = 1, .chunkSamples = 700});
  request("<speak>Hi</speak>", idOf("Alba"));
  auto render = unit_->internalRenderBlock();
  std::vector<float> block(480);
  std::size_t audio = 0;
  for (int i = 0; i < 100; ++i) {
    // Rebuilt on every pass because the render rewrites byteSize to the audio it produced.
    sp::AudioBufferList list{{{1, 480 * sizeof(float), block.data()}}};
    sp::RenderActionFlags flags = 0;
    ASSERT_EQ(render(flags, {}, 480, 0, list), sp::kNoErr);
    audio += list.buffers[0].byteSize / sizeof(float);
    if (flags & sp::kRenderOfflineComplete) break;
  }
  EXPECT_EQ(audio, expectedAudio(1, 700).size());
}

// A model folder written from a checkpoint holds that checkpoint's voices,
// not necessarily the catalogue's: their requests are spoken all the same.
TEST_F(AudioUnitTest, ACatalogueVoiceTheModelLacksSpeaksWithTheModelsFirstVoice) {
  // The model's voices are alice and bob, and none matches a catalogue name.
  vtts_fake::writeModelFolder(models_, {"alice", "bob"}, {"en", "de"});
  base::trace::Capture capture;
  request("<speak>Hi</speak>", idOf("Bruno"));
  expectAudio(renderAll(), expectedAudio(3, 480));
  EXPECT_TRUE(spoke("Hi"));
  bool isLogged = false;
  for (const auto& r : capture.events("com.tarvo.velmurmac/provider")) {
    isLogged = isLogged || r.message == "The voice Bruno is not in the model at " + models_.string() +
                                            " (it holds alice, bob): speaking with alice";
  }
  EXPECT_TRUE(isLogged);
}

TEST_F(AudioUnitTest, MarkupIsSpokenThroughTheRenderBlock) {
  installModel();
  // Extra text in front of a catalogue identifier still selects that voice.
  request("<speak>Hello <break/>world</speak>", "system." + idOf("Alba"));
  expectAudio(renderAll(), expectedAudio(3, 480));
  EXPECT_TRUE(spoke("Hello world"));
  // "characters" speaks English, the language the engine opened with: no switch.
  for (const auto& entry : vtts_fake::entries()) EXPECT_FALSE(entry.starts_with("set_language")) << entry;
}

TEST_F(AudioUnitTest, SameIdentifierTwiceTakesTheFirstCatalogueEntry) {
  installModel();
  // Bruno's identifier is shared; the de-DE entry comes first in the catalogue, so German is
  // selected.
  request("<speak>Hallo</speak>", idOf("Bruno"));
  renderAll();
  const auto log = vtts_fake::entries();
  EXPECT_NE(std::find(log.begin(), log.end(), "set_language de"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "set_voice Bruno"), log.end());
}

TEST_F(AudioUnitTest, RequestsThatCannotStartEndInSilence) {
  struct Case {
    const char* what;
    bool install;
    std::string markup, identifier;
  } cases[] = {
      {"no model folder", false, "<speak>Hi</speak>", idOf("Alba")},
      {"unknown voice", true, "<speak>Hi</speak>", idOf("Albax")},
      {"bad markup", true, "Hi", idOf("Alba")},
      {"empty text", true, "<speak>  <break/> </speak>", idOf("Alba")},
  };
  // Cases run in order on one unit: only the first lacks a model folder. Each must end after one
  // block of zeros with nothing spoken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.install) installModel();
    request(c.markup, c.identifier);
    EXPECT_EQ(renderAll(), std::vector<float>(480, 0.0f));
    EXPECT_FALSE(spoke("Hi"));
  }
}

TEST_F(AudioUnitTest, ANewerRequestDiscardsTheOlderAndStopsItsGeneration) {
  installModel();
  // 200 blocks are twice what the pipe holds: the first request waits in push.
  vtts_fake::reset({.chunkCount = 200, .chunkSamples = 480});
  request("<speak>First</speak>", idOf("Alba"));
  // Waits until the first request is generating, so the second truly interrupts it.
  vtts_fake::waitForCall("speak First");
  request("<speak>Second</speak>", idOf("Alba"));
  // Only the second request's audio plays, whole: its length, then padding.
  // (The fake's sine runs on across requests, so the values start elsewhere.)
  const auto rendered = renderAll();
  const auto want = expectedAudio(200, 480).size();
  ASSERT_GE(rendered.size(), want);
  // Completion may be reported one block after the audio ends, adding at most 480 samples of
  // padding.
  EXPECT_LE(rendered.size(), want + 480);  // a last block of padding when the end came late
  // A nonzero last sample shows the second request's audio reached its end rather than being cut
  // short.
  EXPECT_NE(rendered[want - 1], 0.0f);
  EXPECT_TRUE(std::all_of(rendered.begin() + long(want), rendered.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(spoke("Second"));
  const auto log = vtts_fake::entries();
  EXPECT_LT(std::find(log.begin(), log.end(), "speak First"), std::find(log.begin(), log.end(), "speak Second"));
}

TEST_F(AudioUnitTest, CancelEndsThePlayingRequestAtOnce) {
  installModel();
  vtts_fake::reset({.chunkCount = 200, .chunkSamples = 480});
  request("<speak>Long</speak>", idOf("Alba"));
  vtts_fake::waitForCall("speak Long");
  unit_->cancelSpeechRequest();
  // The long request's audio is discarded: the next render is one block of silence with
  // completion.
  EXPECT_EQ(renderAll(), std::vector<float>(480, 0.0f));
}

TEST(AudioUnitFactory, CreatesUnitsAndReportsTheirFailure) {
  AudioUnitFactory factory;
  std::unique_ptr<sp::PlatformError> error;
  // A default description is accepted and leaves no error.
  EXPECT_NE(factory.createAudioUnit({}, &error), nullptr);
  EXPECT_EQ(error, nullptr);
  sp::AudioComponentDescription notASynthesizer;
  notASynthesizer.componentType = sp::fourCharCode("aufx");
  // A component type other than the default is refused with a parameter error.
  EXPECT_EQ(factory.createAudioUnit(notASynthesizer, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), sp::kParamErr);
  // A null error pointer is allowed; the failure is reported only by the null unit.
  EXPECT_EQ(factory.createAudioUnit(notASynthesizer, nullptr), nullptr);
}

}  // namespace
}  // namespace velmur_speech_provider
