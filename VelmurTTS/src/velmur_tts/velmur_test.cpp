/*
 * Tests the Velmur wrapper against a fake engine library, vtts_fake, which writes model folders,
 * records each engine call with its thread and is reconfigured per test through reset. The fixture
 * writes a folder with two voices and two languages, resets the fake, and at teardown calls
 * waitUntilAllFreed. The tests cover language raw values, loading, voice and language selection,
 * speak statistics, failures, cancellation, the order and thread of queued operations, streaming,
 * and needsCompiling.
 */
#include "velmur_tts/velmur.hpp"

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "velmur_tts/velmur_error.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace velmur_tts {
namespace {

namespace fs = std::filesystem;

class VelmurTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtts_fake::writeModelFolder(dir_, {"Bruno", "Alba"}, {"en", "fr"});
    vtts_fake::reset();
  }
  void TearDown() override { vtts_fake::waitUntilAllFreed(); }

  std::shared_ptr<Velmur> open(Language language = Language::english) {
    // Blocks on the load future; every fixture test loads with ComputeUnit::neuralEngine.
    return Velmur::load(dir_, language, ComputeUnit::neuralEngine).get();
  }

  velmur::testing::TempDir temp_{"velmur-wrapper"};
  const fs::path dir_ = temp_.path();
};

// Runs f and returns the description of a VelmurError it throws, or "<nothing thrown>". Exceptions
// of any other type pass through to the test.
template <class F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const VelmurError& e) {
    return e.description();
  }
  return "<nothing thrown>";
}

TEST(VelmurLanguage, RawValuesAreExactAndCaseSensitive) {
  struct Case {
    std::string_view raw;
    std::optional<Language> want;
  } cases[] = {
      {"en", Language::english},    {"fr", Language::french}, {"de", Language::german},
      {"es", Language::spanish},    {"pt", Language::portuguese}, {"none", Language::none},
      {"EN", std::nullopt},         {"en-US", std::nullopt},  {"off", std::nullopt},
      {"", std::nullopt},
  };
  // Only cases with a language also check the reverse mapping, so rawValue must give back exactly
  // the accepted string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(languageFromRawValue(c.raw), c.want);
    if (c.want) {
      EXPECT_EQ(rawValue(*c.want), c.raw);
    }
  }
}

TEST_F(VelmurTest, LoadReadsListsAndStartsWithTheFirstVoice) {
  auto velmur = open(Language::french);
  // The folder was written with Bruno before Alba, yet the list starts with Alba, and that is also
  // the starting voice.
  EXPECT_EQ(velmur->voices(), (std::vector<std::string>{"Alba", "Bruno"}));
  EXPECT_EQ(velmur->languages(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(velmur->voice(), "Alba");
  EXPECT_EQ(velmur->language(), Language::french);
  // The engine's first recorded call is new with the folder path.
  EXPECT_EQ(vtts_fake::calls().front().entry, "new " + dir_.string());

  // No voices and no languages: empty lists and an empty voice.
  fs::remove_all(dir_);
  vtts_fake::writeModelFolder(dir_, {}, {});
  auto empty = open(Language::none);
  EXPECT_TRUE(empty->voices().empty());
  EXPECT_TRUE(empty->languages().empty());
  EXPECT_EQ(empty->voice(), "");
}

TEST_F(VelmurTest, LoadFailureCarriesTheEngineMessage) {
  EXPECT_EQ(thrownMessage([&] {
              Velmur::load(dir_ / "missing", Language::english, ComputeUnit::cpu).get();
            }),
            "no bundle.json in " + (dir_ / "missing").string());
}

TEST_F(VelmurTest, SelectionIsRecordedOnlyWhenTheEngineAccepts) {
  auto velmur = open();
  velmur->setVoice("Bruno").get();
  EXPECT_EQ(velmur->voice(), "Bruno");
  // Voice names are case sensitive, and a refused name leaves the recorded voice unchanged.
  EXPECT_EQ(thrownMessage([&] { velmur->setVoice("bruno").get(); }), "no voice named \"bruno\"");
  EXPECT_EQ(velmur->voice(), "Bruno");

  velmur->setLanguage(Language::none).get();
  EXPECT_EQ(velmur->language(), Language::none);

  vtts_fake::reset({.setVoiceError = "voice file is damaged"});
  EXPECT_EQ(thrownMessage([&] { velmur->setVoice("Alba").get(); }), "voice file is damaged");
  EXPECT_EQ(velmur->voice(), "Bruno");
  // reset cleared the earlier entries. The failed set_voice is followed by a single last_error
  // call, whose text becomes the thrown message.
  EXPECT_EQ(vtts_fake::entries(),
            (std::vector<std::string>{"set_voice Alba", "last_error"}));
}

TEST_F(VelmurTest, SpeakDeliversEveryChunkAndConvertsTheStats) {
  vtts_fake::reset({.chunkCount = 4, .chunkSamples = 6000, .firstAudioMs = 12.5, .totalMs = 500});
  auto velmur = open();
  std::vector<std::vector<float>> chunks;
  const auto stats =
      velmur->speak("Hello", [&](std::vector<float> c) { chunks.push_back(std::move(c)); }).get();
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].size(), 6000u);
    EXPECT_EQ(chunks[i][17], vtts_fake::sampleAt(i * 6000 + 17));
  }
  // 4 chunks of 6000 samples make 24000 samples, 1.0 s of audio. With totalMs 500 the realtime
  // factor is 1.0 / 0.5 = 2.0.
  EXPECT_DOUBLE_EQ(stats.audioSeconds, 1.0);
  EXPECT_DOUBLE_EQ(stats.realtimeFactor, 2.0);
  EXPECT_DOUBLE_EQ(stats.timeToFirstAudio.count(), 12.5);
  // frames counts the chunks the engine produced, here 4.
  EXPECT_EQ(stats.frames, 4);
}

TEST_F(VelmurTest, NoElapsedTimeGivesARealtimeFactorOfZero) {
  vtts_fake::reset({.totalMs = 0});
  auto velmur = open();
  const auto stats = velmur->speak("Hi", [](std::vector<float>) {}).get();
  EXPECT_GT(stats.audioSeconds, 0.0);
  // audioSeconds is still positive here, so only the zero elapsed time makes the factor 0.
  EXPECT_EQ(stats.realtimeFactor, 0.0);
}

TEST_F(VelmurTest, SpeakFailureKeepsDeliveredAudioAndTheObjectUsable) {
  vtts_fake::reset({.speakError = "decoder failed"});
  auto velmur = open();
  int delivered = 0;
  EXPECT_EQ(thrownMessage([&] { velmur->speak("Hi", [&](std::vector<float>) { ++delivered; }).get(); }),
            "decoder failed");
  // One chunk reached onAudio before the error.
  EXPECT_EQ(delivered, 1);
  vtts_fake::reset();
  // With default settings the fake yields 3 chunks of 480 samples, so synthesize returns 1440
  // samples. This shows the failed speak left the object usable.
  EXPECT_EQ(velmur->synthesize("Hi").get().size(), 3u * 480u);
}

TEST_F(VelmurTest, CancellationStopsTheEngineWithoutAnError) {
  auto velmur = open();
  {
    // Cancelled before the call: the engine still runs, its first chunk is refused.
    std::stop_source stop;
    stop.request_stop();
    int delivered = 0;
    const auto stats =
        velmur->speak("Hi", [&](std::vector<float>) { ++delivered; }, stop.get_token()).get();
    // A stop requested beforehand still lets speak reach the engine, which produces one chunk that
    // is refused. No error is thrown.
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(stats.frames, 1);
    EXPECT_EQ(vtts_fake::entries().back(), "speak Hi");
  }
  {
    // Cancelled while the first chunk is being delivered: the next one is refused.
    std::stop_source stop;
    int delivered = 0;
    const auto stats = velmur
                           ->speak(
                               "Hi",
                               [&](std::vector<float>) {
                                 ++delivered;
                                 stop.request_stop();
                               },
                               stop.get_token())
                           .get();
    EXPECT_EQ(delivered, 1);
    // frames is 2: the chunk that was delivered plus the one refused after the stop.
    EXPECT_EQ(stats.frames, 2);
  }
}

TEST_F(VelmurTest, AnExceptionFromOnAudioStopsTheEngineAndReachesTheCaller) {
  auto velmur = open();
  EXPECT_THROW(velmur->speak("Hi", [](std::vector<float>) { throw std::runtime_error("full"); }).get(),
               std::runtime_error);
  // The callback's exception is rethrown from the future, and no engine call follows speak Hi. The
  // object then still synthesizes normally.
  EXPECT_EQ(vtts_fake::entries().back(), "speak Hi");
  EXPECT_EQ(velmur->synthesize("Hi").get().size(), 3u * 480u);
}

TEST_F(VelmurTest, QueuedOperationsRunInSubmissionOrderOnOneThread) {
  auto velmur = open();
  // Hold the queue so that everything below is queued before any of it runs.
  std::latch release(1);
  // This callback blocks the worker thread until release is counted down, so every later call is
  // queued before any of them runs.
  auto first = velmur->speak("one", [&](std::vector<float>) { release.wait(); });
  auto a = velmur->setVoice("Bruno");
  auto b = velmur->setLanguage(Language::german);
  auto c = velmur->speak("two", [](std::vector<float>) {});
  auto d = velmur->setVoice("Alba");
  release.count_down();
  first.get();
  a.get();
  b.get();
  c.get();
  d.get();
  // Dropping the last reference frees the engine; waitForCall waits until that free is logged.
  velmur.reset();
  vtts_fake::waitForCall("free");

  const auto calls = vtts_fake::calls();
  std::vector<std::string> entries;
  for (const auto& call : calls) {
    entries.push_back(call.entry);
    // Every engine call, including new and free, runs on one thread that is not the test thread.
    EXPECT_EQ(call.thread, calls.front().thread) << call.entry;
    EXPECT_NE(call.thread, std::this_thread::get_id()) << call.entry;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"new " + dir_.string(), "voices", "languages",
                                               "speak one", "set_voice Bruno", "set_language de",
                                               "speak two", "set_voice Alba", "free"}));
}

TEST_F(VelmurTest, ReleasedInsideItsOwnCallbackFreesAfterTheCall) {
  auto velmur = open();
  // held keeps a second reference, which the callback drops mid-call. free must still come after
  // speak Hi, not inside it.
  auto held = std::make_shared<std::shared_ptr<Velmur>>(velmur);
  auto done = velmur->speak("Hi", [held](std::vector<float>) { held->reset(); });
  velmur.reset();
  done.get();
  vtts_fake::waitForCall("free");
  const auto entries = vtts_fake::entries();
  EXPECT_EQ(entries.back(), "free");
  EXPECT_EQ(entries[entries.size() - 2], "speak Hi");
}

TEST_F(VelmurTest, StreamYieldsChunksAndStopsWhenTheConsumerLeaves) {
  auto velmur = open();
  {
    auto stream = velmur->stream("Hi");
    std::size_t samples = 0;
    while (auto chunk = stream.next()) samples += chunk->size();
    EXPECT_EQ(samples, 3u * 480u);
  }
  {
    // The engine waits before its second chunk until the consumer has left.
    std::latch consumerGone(1);
    // beforeChunk blocks the engine before chunk index 1 until the consumer has terminated the
    // stream.
    vtts_fake::reset({.chunkCount = 1000, .chunkSamples = 8, .beforeChunk = [&](std::size_t chunk) {
                        if (chunk == 1) consumerGone.wait();
                      }});
    auto stream = velmur->stream("long");
    ASSERT_TRUE(stream.next());
    stream.terminate();
    consumerGone.count_down();
    velmur->setVoice("Alba").get();  // queued behind the stream's speech
    // Only 2 of the 1000 chunks were produced: the chunk after terminate was refused and the
    // engine stopped. setVoice waits behind that speech, so the count is final.
    EXPECT_EQ(vtts_fake::lastSpeakFrames(), 2u);
  }
  vtts_fake::reset({.chunkCount = 2, .speakError = "decoder failed"});
  auto failing = velmur->stream("Hi");
  EXPECT_TRUE(failing.next());
  // The first chunk arrives before the error, which surfaces from the following next.
  EXPECT_THROW(failing.next(), VelmurError);
}

TEST(VelmurNeedsCompiling, ComparesPackageAndCompiledNames) {
  const velmur::testing::TempDir temp("velmur-compile");
  const fs::path dir = temp / "models";
  struct Case {
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {{}, false},
      {{"flow.mlpackage", "flow.mlmodelc"}, false},
      {{"flow.mlpackage"}, true},
      {{"flow.mlmodelc", "mimi.mlpackage", "flow.mlpackage"}, true},
      {{"flow.mlpackage.bak", "notes.txt"}, false},
  };
  // A .mlpackage with a matching .mlmodelc needs nothing, while one without does. For example,
  // mimi.mlpackage alone makes the fourth case true. Names that merely contain .mlpackage do not
  // count.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& n : c.names) fs::create_directory(dir / n);
    EXPECT_EQ(Velmur::needsCompiling(dir), c.want);
  }
  fs::remove_all(dir);
  // A folder that does not exist needs no compiling and does not throw.
  EXPECT_FALSE(Velmur::needsCompiling(dir));
}

}  // namespace
}  // namespace velmur_tts
