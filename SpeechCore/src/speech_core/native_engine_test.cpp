/*
 * Tests voiceKey and VoiceResources::resolve on fixed cases, then NativeEngine against the
 * vtts_fake library, which records each engine call as a string entry. Each engine test writes a
 * model folder with three voices and two languages into a temporary directory and sets the fake's
 * chunk settings. Tests compare the logged calls with the expected ones. Latches and the fake's
 * onCall hook pause work at chosen points, so ordering and cancellation can be observed. TearDown
 * waits on vtts_fake::waitUntilAllFreed, so each test ends only after that returns.
 */
#include "speech_core/native_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "speech_core/voice_resources.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_tts/velmur_error.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace speech_core {
namespace {

namespace fs = std::filesystem;
using velmur_tts::CancellationError;
using velmur_tts::VelmurError;

// The same name in composed and decomposed form; both must map to kZoeKey.
const std::string kZoeComposed = "Zo\u00eb";
const std::string kZoeDecomposed = "Zoe\u0308";
const std::string kZoeKey = "voice-c6a12698582fc1104ea24107a2d7268145ff06ef859707729d01fd060897f067";

TEST(VoiceResources, KeyIsTheDigestOfTheComposedName) {
  // Reference digests from Python's hashlib over unicodedata.normalize("NFC", name).
  EXPECT_EQ(voiceKey("Alba"), "voice-6ced0406ed4de47f77e202dadbf8f2aa6f6f96dda3360967ded407c58f51af4d");
  EXPECT_EQ(voiceKey(kZoeComposed), kZoeKey);
  // The decomposed spelling yields the same key as the composed one.
  EXPECT_EQ(voiceKey(kZoeDecomposed), kZoeKey);
}

TEST(VoiceResources, ResolvePrefersTheKeyAndReturnsTheListsOwnEntry) {
  // Per the table: a key entry wins over a name entry in either list order. Without a key, a name
  // equal in either Unicode form matches, and the list's own spelling is returned. Case
  // differences never match, duplicates still give the entry, and an empty list gives nullopt.
  struct Case {
    std::string name;
    std::vector<std::string> available;
    std::optional<std::string> want;
  } cases[] = {
      {kZoeComposed, {kZoeComposed, kZoeKey}, kZoeKey},
      {kZoeComposed, {kZoeKey, kZoeComposed}, kZoeKey},
      {kZoeDecomposed, {"Alba", kZoeKey}, kZoeKey},
      {kZoeDecomposed, {"Alba", kZoeComposed}, kZoeComposed},
      {kZoeComposed, {kZoeDecomposed}, kZoeDecomposed},
      {"Alba", {"Bruno", "Alba", "Alba"}, "Alba"},
      {"alba", {"Alba"}, std::nullopt},
      {"Alba", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + testing::PrintToString(c.available));
    EXPECT_EQ(VoiceResources::resolve(c.name, c.available), c.want);
  }
}

class NativeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sorted, "Alba" comes first: the engine opens with it.
    vtts_fake::writeModelFolder(dir_, {"Alba", "Bruno", kZoeKey}, {"en", "fr"});
    // Each speak yields 2 chunks of 240 samples, which is why the statistics below report 2
    // frames.
    vtts_fake::reset({.chunkCount = 2, .chunkSamples = 240});
  }
  void TearDown() override {
    vtts_fake::waitUntilAllFreed();
  }

  // The log without the load's own entries.
  static std::vector<std::string> requestEntries() {
    auto all = vtts_fake::entries();
    // Drops the load's entries, so a log holds only what requests did.
    std::erase_if(all, [](const std::string& e) {
      return e.starts_with("new ") || e == "voices" || e == "languages" || e == "last_error" ||
             e == "free";
    });
    return all;
  }

  static SpeechRequest request(std::string text) { return SpeechRequest(std::move(text)); }

  velmur::testing::TempDir temp_{"velmur-actor"};
  const fs::path dir_ = temp_.path();
};

TEST_F(NativeEngineTest, RequestsRunOneAfterAnotherWhateverTheirOutcome) {
  NativeEngine engine(dir_);
  const auto lists = engine.ready().get();
  EXPECT_EQ(lists.voices, (std::vector<std::string>{"Alba", "Bruno", kZoeKey}));
  EXPECT_EQ(lists.languages, (std::vector<std::string>{"en", "fr"}));

  // The first request holds its final flush until the others are queued.
  std::latch flushing(1), release(1);
  int firstCalls = 0;
  auto first = engine.speak(request("a"), "Bruno", "en", [&](std::vector<float>) {
    // Calls 1 and 2 are the chunks and call 3 is the final flush. Blocking there keeps the first
    // request running while the others are submitted.
    if (++firstCalls == 3) {
      flushing.count_down();
      release.wait();
    }
  });
  auto unknown = engine.speak(request("b"), "Nobody", "en", [](std::vector<float>) {});
  std::stop_source cancelled;
  auto waiting = engine.speak(request("c"), "Alba", "en", [](std::vector<float>) {},
                              cancelled.get_token());
  auto last = engine.speak(request("d"), kZoeDecomposed, "fr", [](std::vector<float>) {});
  flushing.wait();
  // This request is still waiting for its predecessors; the stop takes effect at its check after
  // that wait.
  cancelled.request_stop();
  // Give a request that does not wait its turn the chance to reach the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Only the first request's calls so far: every later one, the cancelled one included, waits for
  // its predecessor. Bruno needs a switch because the engine opened with Alba.
  EXPECT_EQ(requestEntries(), (std::vector<std::string>{"set_voice Bruno", "speak a"}));
  release.count_down();

  EXPECT_EQ(first.get().frames, 2);
  try {
    unknown.get();
    ADD_FAILURE() << "an unknown voice was accepted";
  } catch (const VelmurError& e) {
    EXPECT_EQ(e.description(), "The selected voice is not available in the prepared model.");
  }
  EXPECT_THROW(waiting.get(), CancellationError);
  EXPECT_EQ(last.get().frames, 2);
  // The unknown voice throws before any engine call, and the cancelled request throws after its
  // wait. Only the last adds calls: the decomposed name resolves to kZoeKey, and "fr" switches the
  // language.
  EXPECT_EQ(requestEntries(),
            (std::vector<std::string>{"set_voice Bruno", "speak a", "set_voice " + kZoeKey,
                                      "set_language fr", "speak d"}));
}

TEST_F(NativeEngineTest, SwitchesVoiceAndLanguageOnlyWhenTheyChange) {
  NativeEngine engine(dir_);
  struct Step {
    std::string voice, language;
    std::vector<std::string> calls;
  } steps[] = {
      {"Alba", "en", {}},  // what the engine opened with
      {"Alba", "en", {}},
      {kZoeDecomposed, "en-US", {"set_voice " + kZoeKey, "set_language none"}},
      {kZoeComposed, "none", {}},
      {"Bruno", "xx", {"set_voice Bruno"}},
      {"Bruno", "fr", {"set_language fr"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.voice + " " + step.language);
    vtts_fake::reset({.chunkCount = 2, .chunkSamples = 240});
    engine.speak(request("x"), step.voice, step.language, [](std::vector<float>) {}).get();
    auto want = step.calls;
    want.push_back("speak x");
    EXPECT_EQ(requestEntries(), want);
  }
}

TEST_F(NativeEngineTest, CancellationTakesEffectAtTheNextCheck) {
  struct Case {
    std::string at;  // cancel when this engine call starts; "audio": in the first chunk
    std::vector<std::string> calls;
    int audioCalls;
  } cases[] = {
      {"new", {}, 0},
      {"set_voice", {"set_voice Bruno"}, 0},
      {"set_language", {"set_voice Bruno", "set_language fr"}, 0},
      {"speak", {"set_voice Bruno", "set_language fr", "speak hi"}, 0},
      {"audio", {"set_voice Bruno", "set_language fr", "speak hi"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::stop_source stop;
    std::latch submitted(1);
    vtts_fake::reset({.chunkCount = 3,
                      .chunkSamples = 240,
                      .onCall = [&](std::string_view entry) {
                        // Waiting for submitted keeps the stop from arriving before speak returns.
                        // It then reaches the request through its stop callback, not through
                        // speak's early check. For "new" the hook blocks the load that the
                        // constructor started.
                        if (entry.starts_with(c.at + " ")) {
                          submitted.wait();
                          stop.request_stop();
                        }
                      }});
    NativeEngine engine(dir_);
    int audioCalls = 0;
    auto done = engine.speak(request("hi"), "Bruno", "fr", [&](std::vector<float>) {
      ++audioCalls;
      if (c.at == "audio") stop.request_stop();
    }, stop.get_token());
    submitted.count_down();
    EXPECT_THROW(done.get(), CancellationError);
    EXPECT_EQ(requestEntries(), c.calls);
    EXPECT_EQ(audioCalls, c.audioCalls);
    if (c.at == "audio") {
      // Stopped during the first chunk's callback, the speak reports 2 frames out of the 3 chunks
      // configured.
      EXPECT_EQ(vtts_fake::lastSpeakFrames(), 2u);
    }

    // The engine stays loaded, and switches already made stay in force.
    vtts_fake::reset({.chunkCount = 3, .chunkSamples = 240});
    engine.speak(request("again"), "Bruno", "fr", [](std::vector<float>) {}).get();
    auto after = requestEntries();
    EXPECT_EQ(after.back(), "speak again");
    // A fresh request still runs. Bruno is switched in again only when the cancelled request
    // stopped during loading, before its own switch.
    EXPECT_EQ(std::ranges::count(after, std::string("set_voice Bruno")), c.at == "new" ? 1 : 0);
  }

  // Already cancelled: no work at all.
  vtts_fake::reset();
  NativeEngine engine(dir_);
  std::stop_source stop;
  stop.request_stop();
  // A token already stopped fails at once without touching the engine. ready().get() then waits
  // for the load, so the empty log is checked after loading ends.
  EXPECT_THROW(engine.speak(request("hi"), "Bruno", "fr", [](std::vector<float>) {},
                            stop.get_token())
                   .get(),
               CancellationError);
  engine.ready().get();
  EXPECT_TRUE(requestEntries().empty());
}

TEST_F(NativeEngineTest, AFailedLoadIsPermanent) {
  // The folder does not exist, so loading fails.
  NativeEngine engine(dir_ / "missing");
  const std::string message = "no bundle.json in " + (dir_ / "missing").string();
  for (int i = 0; i < 2; ++i) {
    try {
      engine.ready().get();
      ADD_FAILURE() << "loaded";
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), message);
    }
    try {
      engine.speak(request("hi"), "Alba", "en", [](std::vector<float>) {}).get();
      ADD_FAILURE() << "spoke";
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), message);
    }
  }
  const auto entries = vtts_fake::entries();
  // Two rounds of ready and speak rethrow the same error, yet only one load was attempted.
  EXPECT_EQ(std::ranges::count_if(entries, [](const auto& e) { return e.starts_with("new "); }), 1);
}

TEST_F(NativeEngineTest, ProcessedAudioIsHandedOnEvenWhenEmpty) {
  // Rate 2.0 on 4 chunks of 16 samples: the processor holds back most of the input, so some
  // processed chunks are empty.
  vtts_fake::reset({.chunkCount = 4, .chunkSamples = 16});
  NativeEngine engine(dir_);
  SpeechRequest fast("hi");
  fast.rate = 2.0f;
  std::vector<std::size_t> sizes;
  engine.speak(fast, "Alba", "en", [&](std::vector<float> c) { sizes.push_back(c.size()); }).get();
  // Four chunks and the flush; the processor holds back most of so little input.
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_TRUE(std::ranges::count(sizes, 0u) > 0);
}

TEST_F(NativeEngineTest, AnEngineFailureReachesTheCallerAndTheNextRequestRuns) {
  NativeEngine engine(dir_);
  // The speak fails with this description. The next request still runs, because the failed
  // request's end releases its successor just as a success would.
  vtts_fake::reset({.chunkCount = 2, .chunkSamples = 240, .speakError = "decoder failed"});
  try {
    engine.speak(request("hi"), "Alba", "en", [](std::vector<float>) {}).get();
    ADD_FAILURE() << "spoke";
  } catch (const VelmurError& e) {
    EXPECT_EQ(e.description(), "decoder failed");
  }
  vtts_fake::reset({.chunkCount = 2, .chunkSamples = 240});
  EXPECT_EQ(engine.speak(request("hi"), "Alba", "en", [](std::vector<float>) {}).get().frames, 2);
}

TEST_F(NativeEngineTest, ReleasingTheEngineLetsRunningRequestsFinish) {
  auto engine = std::make_unique<NativeEngine>(dir_);
  std::latch speaking(1), release(1);
  int calls = 0;
  auto done = engine->speak(request("hi"), "Alba", "en", [&](std::vector<float>) {
    if (++calls == 1) {
      speaking.count_down();
      release.wait();
    }
  });
  speaking.wait();
  // The request holds its own copy of the loading future and runs in its own task, so it finishes
  // after the engine object is gone.
  engine.reset();  // neither waits for the request nor cancels it
  release.count_down();
  EXPECT_EQ(done.get().frames, 2);
  // Two chunks plus the final flush.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace speech_core
