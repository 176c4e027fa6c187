#include "velmur_app/speechd_synthesizer.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmur_app/app_model.hpp"
#include "velmur_app/testing/fake_speech_dispatcher.hpp"
#include "velmur_app/testing/fake_speech_service.hpp"
#include "velmur_app/testing/main_queue.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/private_pulse.hpp"
#include "velmur_testing/sanitizer_log.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace velmur_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakeSpeechService;
using testing::kFreya;
using testing::kRoomyLimits;
using testing::kRoomyWait;
using testing::kSlowdown;
using testing::speakALongText;
using testing::threadsNamed;
using testing::waitFor;

TEST(SpeechDispatcherSynthesizer, RebuildsTheProvidersIdentifierFromTheVoiceName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Velmur Freya", "speech-dispatcher/velmur/com.tarvo.velmurmac.voice.Freya"},
      {"Velmur Zoë", "speech-dispatcher/velmur/com.tarvo.velmurmac.voice.Zoë"},
      {"Velmur Anne-Marie", "speech-dispatcher/velmur/com.tarvo.velmurmac.voice.Anne%2DMarie"},
      {"Freya", "speech-dispatcher/velmur/com.tarvo.velmurmac.voice.Freya"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeechDispatcherSynthesizer::voiceIdentifier("velmur", c.name), c.want);
  }
}

// speech-dispatcher in a home of the test's own whose configuration forbids
// starting a server on demand: libspeechd's attempt fails at once and says so.
TEST(SpeechDispatcherSynthesizer, SaysWhyTheServiceCannotBeReachedAlsoOnceItsServerHasGone) {
  if (!velmur::testing::find_program("speech-dispatcher") || !velmur::testing::find_program("pulseaudio")) {
    GTEST_SKIP() << "speech-dispatcher or pulseaudio missing";
  }
  // Room for "/run/pulse/native" and "/run/speechd.sock" whatever TMPDIR is.
  const velmur::testing::TempDir temp("velmur-speechd-down", velmur::testing::SocketRoom{17});
  const fs::path home = temp.path();
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(home / ".config/speech-dispatcher");
  std::ofstream(home / ".config/speech-dispatcher/speechd.conf") << "DisableAutoSpawn\n";
  const fs::path socket = runtime / "speechd.sock";
  const velmur::testing::ScopedEnv env[] = {
      {"HOME", home},
      {"XDG_RUNTIME_DIR", runtime},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"SPEECHD_ADDRESS", "unix_socket:" + socket.string()},
      {"PULSE_SERVER", velmur::testing::PrivatePulse::server_address(runtime)},
  };
  const std::string kRefused = "Autospawn requested but disabled in configuration";

  SpeechDispatcherSynthesizer synthesizer;
  auto voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  EXPECT_THAT(voices.error().cause, ::testing::HasSubstr(kRefused));
  EXPECT_THAT(voices.error().remedy,
              ::testing::HasSubstr((runtime / "speech-dispatcher/log/speech-dispatcher.log").string()));
  EXPECT_TRUE(synthesizer.speechVoices().empty());

  // A server the test starts answers, whatever modules it has.
  auto pulse = velmur::testing::PrivatePulse::start({.runtime_dir = runtime, .sink_name = "velmur_test"});
  ASSERT_TRUE(pulse) << pulse.error();
  auto server = velmur::testing::ChildProcess::start(
      {"speech-dispatcher", "-s", "-t", "600", "-S", socket.string(), "-P", (runtime / "speechd.pid").string(), "-L",
       runtime.string()},
      {.stderr_path = runtime / "speech-dispatcher.err"});
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(waitFor([&] { return fs::exists(socket) || server->poll(); }, 60s));
  ASSERT_FALSE(server->poll()) << "speech-dispatcher exited; see " << runtime;
  ASSERT_TRUE(waitFor([&] { return synthesizer.availableVoices().has_value(); }, 30s));

  // Gone, its connection is no empty voice list: opened once more, the
  // server that would start refuses again, and that is what is said.
  server->stop();
  voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  EXPECT_THAT(voices.error().cause, ::testing::HasSubstr(kRefused));
}


TEST_F(FakeSpeechService, AServerThatNeverAnswersHoldsNoCallerAndIsReportedWithTheCure) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .answers = false});
  Events events;
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = 300ms, .start = 300ms});
  synthesizer.setDelegate(&events);

  // Asking returns; the answer comes when the limit is up.
  std::promise<SystemVoices> listed;
  synthesizer.requestVoices([&](SystemVoices voices) { listed.set_value(std::move(voices)); });
  auto answer = listed.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const auto voices = answer.get();
  ASSERT_FALSE(voices.has_value());
  EXPECT_EQ(voices.error().kind, SpeechServiceError::Kind::notAnswering);
  EXPECT_EQ(voices.error().cause, "speech-dispatcher did not reply within 0.3 s");
  EXPECT_THAT(voices.error().remedy, ::testing::HasSubstr("end it with " + killCommand_ + ", then try again"));

  // A test sentence fails the same way instead of waiting.
  synthesizer.speak(std::make_shared<Utterance>("Hello.", SystemVoice{"", "Velmur Freya", "en-GB"}));
  const auto event = events.first();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->first, "fail Hello.");
  ASSERT_TRUE(event->second.has_value());
  EXPECT_EQ(event->second->kind, SpeechServiceError::Kind::notAnswering);
}

// libspeechd's connect() to a server whose queue is full returns only once
// that server goes: closing does not wait for it, and the call left behind
// ends quietly when it returns.
TEST_F(FakeSpeechService, ClosingReturnsWhileAConnectBlocksForGood) {
  {
    testing::FakeSpeechDispatcher server({.socket = socket_, .queueFull = true});
    auto synthesizer = std::make_unique<SpeechDispatcherSynthesizer>(
        "velmur", SpeechDispatcherLimits{.reply = 200ms, .start = 200ms, .close = 200ms});
    const auto voices = synthesizer->availableVoices();
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error().kind, SpeechServiceError::Kind::notAnswering);

    auto closed = std::make_shared<std::promise<void>>();
    std::thread([closed, gone = synthesizer.release()] {
      delete gone;
      closed->set_value();
    }).detach();
    ASSERT_EQ(closed->get_future().wait_for(30s), std::future_status::ready) << "the synthesizer did not close";
  }
  // The server went: the connect fails, no server may be started, and the
  // worker ends (named for the connection while it opens one).
  EXPECT_TRUE(waitFor([] { return threadsNamed("velmur-speechd").empty() && threadsNamed("vspd-").empty(); }, 60s));
}

// Run by the next test in a process of its own: a synthesizer whose worker
// is in a connect() that never returns, to the server the parent names.
TEST_F(FakeSpeechService, DISABLED_LeavesAConnectThatNeverReturnsBehind) {
  const char* server = std::getenv("VELMUR_TEST_FULL_QUEUE");
  ASSERT_NE(server, nullptr);
  const velmur::testing::ScopedEnv address{"SPEECHD_ADDRESS", server};
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = 200ms, .start = 200ms, .close = 200ms});
  const auto voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  EXPECT_EQ(voices.error().kind, SpeechServiceError::Kind::notAnswering);
}

// The process ends as usual once its synthesizer closed, the worker still in
// that connect(): what the worker may touch outlives the process's exit.
TEST_F(FakeSpeechService, AProcessWhoseSynthesizerClosedWhileAConnectBlocksExits) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .queueFull = true});
  const velmur::testing::ScopedEnv named{"VELMUR_TEST_FULL_QUEUE", testing::FakeSpeechDispatcher::address(socket_)};
  auto child = velmur::testing::ChildProcess::start(
      {fs::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
       "--gtest_filter=FakeSpeechService.DISABLED_LeavesAConnectThatNeverReturnsBehind"},
      {.stdout_path = temp_ / "child.out", .stderr_path = temp_ / "child.err"});
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value()) << "the process did not end; see " << temp_.path();
  EXPECT_EQ(*status, 0) << "see " << temp_.path();
  std::ifstream out(temp_ / "child.out");
  const std::string printed{std::istreambuf_iterator<char>(out), {}};
  EXPECT_THAT(printed, ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

// The signals blocked and ignored in a /proc status file (bit n - 1 for signal n).
struct SignalSets {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
};
SignalSets signalSets(const fs::path& status) {
  std::ifstream in(status);
  SignalSets sets;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) sets.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) sets.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return sets;
}

// The signals of got that own lacks, by name; empty when none.
std::string beyond(std::uint64_t got, std::uint64_t own) {
  std::string names;
  for (int n = 1; n <= 64; ++n) {
    if ((got & ~own) >> (n - 1) & 1) {
      const char* name = ::sigabbrev_np(n);
      names += (names.empty() ? "" : " ") + (name ? "SIG" + std::string(name) : std::to_string(n));
    }
  }
  return names;
}

// libspeechd starts the server from the worker when none listens; here a
// program in its place records what it got, and listens nowhere. The
// synthesizer adds no blocked or ignored signal to what the thread that made
// it had, whatever this process inherited (nohup ignores SIGHUP, a script's
// `cmd &` SIGINT): no SIGPIPE blocked or ignored in the server every speech
// client shares, nor in what that starts. libspeechd's spawn puts ignored
// signals back to their default, so the process's own are checked as well:
// anything else it starts would inherit them.
TEST_F(FakeSpeechService, WhatTheWorkerStartsGetsNoSignalMaskOrIgnoredSignalOfItsOwn) {
  const fs::path server = temp_.write("speech-dispatcher", "#!/bin/sh\nexec cat /proc/self/status >\"$0.status\"\n");
  fs::permissions(server, fs::perms::owner_all);
  const velmur::testing::ScopedEnv command{"SPEECHD_CMD", server};
  const SignalSets own = signalSets("/proc/thread-self/status");
  SpeechDispatcherSynthesizer synthesizer;
  const auto voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  ASSERT_TRUE(fs::exists(server.string() + ".status")) << voices.error().cause;
  const SignalSets started = signalSets(server.string() + ".status");
  EXPECT_EQ(beyond(started.blocked, own.blocked), "") << "blocked in the server";
  EXPECT_EQ(beyond(started.ignored, own.ignored), "") << "ignored in the server";
  EXPECT_EQ(beyond(signalSets("/proc/thread-self/status").ignored, own.ignored), "") << "ignored in this process";
}

// A test sentence whose connection is still being opened as the window
// closes: closing answers it, and when the connect returns later (its server
// went) the worker left behind tells no one: the synthesizer is gone.
TEST_F(FakeSpeechService, AConnectThatReturnsAfterClosingTellsNobody) {
  Events events;
  {
    testing::FakeSpeechDispatcher server({.socket = socket_, .queueFull = true});
    auto synthesizer = std::make_unique<SpeechDispatcherSynthesizer>(
        "velmur", SpeechDispatcherLimits{.reply = 600s, .start = 600s, .close = 200ms});
    synthesizer->setDelegate(&events);
    synthesizer->speak(std::make_shared<Utterance>("Hello.", SystemVoice{"", "Velmur Freya", "en-GB"}));
    // Named for the connection while it opens one.
    ASSERT_TRUE(waitFor([] { return !threadsNamed("vspd-").empty(); }, 60s));
    synthesizer.reset();
    const auto event = events.first();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->first, "fail Hello.");
  }
  EXPECT_TRUE(waitFor([] { return threadsNamed("velmur-speechd").empty() && threadsNamed("vspd-").empty(); }, 60s));
  EXPECT_EQ(events.count(), 1u);
}

// A server that takes a long test text and never reads it: the write that
// blocks fails at the limit, the sentence fails saying that the server does
// not answer, and the next request is answered on a fresh connection.
TEST_F(FakeSpeechService, AWriteTheServerNeverReadsFailsAtTheLimitAndTheNextRequestConnectsAfresh) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .stallsOnText = true});
  Events events;
  const auto limit = 3s * kSlowdown;
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = limit, .start = limit});
  synthesizer.setDelegate(&events);
  ASSERT_TRUE(synthesizer.availableVoices().has_value());
  ASSERT_GE(speakALongText(synthesizer), 0);
  const auto event = events.first(60s + limit);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->first.starts_with("fail aaa"));
  ASSERT_TRUE(event->second.has_value());
  EXPECT_EQ(event->second->kind, SpeechServiceError::Kind::notAnswering);
  EXPECT_THAT(event->second->cause, ::testing::StartsWith("speech-dispatcher did not reply within "));

  // Answered at once (that the server does not answer) until the stuck call is back.
  EXPECT_TRUE(waitFor([&] { return synthesizer.availableVoices().has_value(); }, 60s));
  EXPECT_EQ(server.connections(), 2);
}

// libspeechd writes its commands without MSG_NOSIGNAL: a server that goes
// while a long text is written must fail the sentence, not end the process.
TEST_F(FakeSpeechService, AServerThatGoesWhileATextIsWrittenFailsItAndTheProcessLives) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .stallsOnText = true});
  Events events;
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = 60s, .start = 60s});
  synthesizer.setDelegate(&events);
  ASSERT_TRUE(synthesizer.availableVoices().has_value());
  ASSERT_GE(speakALongText(synthesizer), 0);
  server.closeStalled();
  const auto event = events.first();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->first.starts_with("fail aaa"));
}

// A server that stops hearing the window once it took a test sentence: the
// next command is written to a socket shut for writing, which fails (EPIPE)
// and raises SIGPIPE on the writing thread, every time. The process lives on;
// the request fails at its limit, and the next opens a fresh connection.
TEST_F(FakeSpeechService, AWriteToAServerThatStoppedHearingFailsAndTheProcessLives) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .stopsHearingOnText = true});
  const auto limit = 1s * kSlowdown;
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = limit, .start = limit});
  ASSERT_TRUE(synthesizer.availableVoices().has_value());
  synthesizer.speak(std::make_shared<Utterance>("Hello.", SystemVoice{"", "Velmur Freya", "en-GB"}));
  // Asked once the sentence was taken: the worker runs one request at a time.
  auto voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  EXPECT_EQ(voices.error().kind, SpeechServiceError::Kind::notAnswering);
  // Answered at once (that the server does not answer) until the stuck call is back.
  EXPECT_TRUE(waitFor([&] { return synthesizer.availableVoices().has_value(); }, 60s));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(FakeSpeechService, ARefreshAfterTheServerDiedSaysWhatItFoundNotThatTheListWasRefreshed) {
  testing::FakeSpeechDispatcher server(
      {.socket = socket_, .voices = {kFreya}, .dieOn = "LIST SYNTHESIS_VOICES", .dieAt = 2});
  // A limit this test does not reach: the server that died is found when the
  // reply thread sees the end of the stream.
  makeModel(std::make_unique<SpeechDispatcherSynthesizer>("velmur", kRoomyLimits));
  model_->refreshVoices();
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() == "Voice list refreshed."; }, kRoomyWait));
  // It dies as it is asked for the list once more, and no server can be
  // started in its place: no list came, and that is what is said.
  model_->refreshVoices();
  EXPECT_TRUE(statusStarts("The speech service could not be reached: ", kRoomyWait)) << model_->status();
}

// A server that stops answering at one command, each command the worker
// sends in turn: the request waiting for it ends at the limit saying that the
// server does not answer and how to end it, the process lives through the
// call cut short there (spd_get_client_id faulted on the reply that never
// came), and the next request is answered on a fresh connection.
TEST_F(FakeSpeechService, AServerSilentAtAnyCommandFailsThatRequestAtTheLimitAndTheNextConnectsAfresh) {
  enum class Request { listVoices, speak, stopSpeaking };
  struct Case {
    std::string command;  // as the server records it
    Request request;
  } cases[] = {
      {"SET SELF CLIENT_NAME", Request::listVoices},  // spd_open2's own
      {"HISTORY GET CLIENT_ID", Request::listVoices},
      {"SET SELF NOTIFICATION BEGIN", Request::listVoices},
      {"SET SELF NOTIFICATION END", Request::listVoices},
      {"SET SELF NOTIFICATION CANCEL", Request::listVoices},
      {"SET SELF OUTPUT_MODULE", Request::listVoices},
      {"LIST SYNTHESIS_VOICES", Request::listVoices},
      {"SET SELF SYNTHESIS_VOICE", Request::speak},
      {"SET SELF PRIORITY", Request::speak},  // spd_say's, as the next two
      {"SPEAK", Request::speak},
      {".", Request::speak},  // the end of the text
      // The sentence the server took, never ended, fails with it.
      {"CANCEL SELF", Request::stopSpeaking},
  };
  const auto limit = 1s * kSlowdown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .silentOn = c.command});
    Events events;
    SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = limit, .start = limit, .sentence = 600s});
    synthesizer.setDelegate(&events);
    std::optional<SpeechServiceError> why;
    if (c.request == Request::listVoices) {
      const auto voices = synthesizer.availableVoices();
      ASSERT_FALSE(voices.has_value());
      why = voices.error();
    } else {
      synthesizer.speak(std::make_shared<Utterance>("Hello.", SystemVoice{"", "Velmur Freya", "en-GB"}));
      if (c.request == Request::stopSpeaking) synthesizer.stopSpeaking();
      const auto event = events.first(kRoomyWait);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->first, "fail Hello.");
      why = event->second;
    }
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, SpeechServiceError::Kind::notAnswering);
    EXPECT_EQ(why->cause, "speech-dispatcher did not reply within " + std::to_string(limit.count()) + " s");
    EXPECT_THAT(why->remedy, ::testing::HasSubstr("end it with " + killCommand_ + ", then try again"));

    // Answered at once (that the server does not answer) until the call cut short is back.
    EXPECT_TRUE(waitFor([&] { return synthesizer.availableVoices().has_value(); }, kRoomyWait));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(events.count(), c.request == Request::listVoices ? 0u : 1u);
  }
}

TEST_F(FakeSpeechService, TestVoiceSaysThatNoSoundServerRunsInsteadOfSpeakingIntoNothing) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}});
  makeModel(std::make_unique<SpeechDispatcherSynthesizer>());
  model_->speak();
  ASSERT_TRUE(statusStarts("No sound server is running")) << model_->status();
  EXPECT_EQ(model_->status(),
            "No sound server is running, so nothing would be heard: PulseAudio says: Connection refused. "
            "Start one (pulseaudio --start --exit-idle-time=-1), then try again.");
  EXPECT_FALSE(model_->speaking());
  // The server never got the sentence, which would have left it stuck.
  EXPECT_THAT(server.commands(), ::testing::Not(::testing::Contains("SPEAK")));
}

TEST_F(FakeSpeechService, ATestSentenceThatIsNeverHeardEndsWithWhyAndIsCancelled) {
  if (!velmur::testing::find_program("pulseaudio")) GTEST_SKIP() << "pulseaudio missing";
  auto pulse = velmur::testing::PrivatePulse::start({.runtime_dir = runtime_, .sink_name = "velmur_test"});
  ASSERT_TRUE(pulse) << pulse.error();
  struct Case {
    std::string name;
    bool logSaysWhy;  // the server logs that it could not open the sound device
    std::string cause;
    // What the server logs as it takes the message; nothing when empty.
    std::string logLine = "Opening audio failed: Couldn't open pulse plugin";
  } cases[] = {
      {"the server's log says why", true,
       "speech-dispatcher could not play it: the sound device could not be opened: Couldn't open pulse plugin"},
      // 0.5 s and a fifth of a second for each of "Hello.".
      {"nothing says why", false, "speech-dispatcher did not finish the test sentence within 1.7 s", ""},
      // What a reload of the modules logs for sd_dummy while the message plays: not this message's sound.
      {"a module that plays its own sound was reloaded", false,
       "speech-dispatcher did not finish the test sentence within 1.7 s",
       " Error: Module reported error in request from speechd (code 3xx): 300-Opening sound device failed. Reason: "
       "Cannot open plugin server. error: file not found. \n300 MODULE ERROR\n."},
  };
  const fs::path log = runtime_ / "speech-dispatcher/log/speech-dispatcher.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    testing::FakeSpeechDispatcher server({.socket = socket_,
                                          .voices = {kFreya},
                                          .beginsMessages = true,
                                          .onMessage = [&] {
                                            if (c.logLine.empty()) return;
                                            fs::create_directories(log.parent_path());
                                            std::ofstream(log, std::ios::app)
                                                << "[Tue Dec 15 19:38:40 2026 : 316132] speechd: " << c.logLine
                                                << "\n";
                                          }});
    makeModel(std::make_unique<SpeechDispatcherSynthesizer>("velmur", SpeechDispatcherLimits{.sentence = 500ms}));
    model_->setText("Hello.");
    model_->speak();
    ASSERT_TRUE(statusStarts("Nothing was heard: ")) << model_->status();
    // The kill line only when the server did not answer: one that logged why answered at once.
    EXPECT_EQ(model_->status(),
              "Nothing was heard: " + c.cause +
                  (c.logSaysWhy ? ". The sound device failed, not speech-dispatcher, which answered: start a sound "
                                  "server if none runs (pulseaudio --start --exit-idle-time=-1), then try again."
                                : ". Start a sound server if none runs (pulseaudio --start --exit-idle-time=-1), "
                                  "end the stuck speech-dispatcher with " +
                                      killCommand_ + ", then try again."));
    EXPECT_FALSE(model_->speaking());
    // Cancelled at the server, so that it does not play late.
    EXPECT_TRUE(waitFor([&] { return ::testing::Value(server.commands(), ::testing::Contains("CANCEL SELF")); }, 60s));
    model_.reset();
    queue_->runPending();
  }
}

// A server that cannot load a module refuses to start and prints nothing:
// its log has the reason.
TEST_F(FakeSpeechService, AServerThatRefusedToStartIsQuotedFromItsLog) {
  if (!velmur::testing::find_program("speech-dispatcher")) GTEST_SKIP() << "speech-dispatcher missing";
  temp_.write(".config/speech-dispatcher/speechd.conf", "LogDir \"default\"\nAddModule \"nothing\" \"sd_nothing\" \"nothing.conf\"\n");
  SpeechDispatcherSynthesizer synthesizer;
  const auto voices = synthesizer.availableVoices();
  ASSERT_FALSE(voices.has_value());
  EXPECT_THAT(voices.error().cause, ::testing::StartsWith("speech-dispatcher refused to start: No speech output "
                                                          "modules were loaded (module sd_nothing could not be "
                                                          "started: "));
}

// The settings application against a real speech-dispatcher server with the
// provider's output module, in a home of its own, playing into a null sink of
// a sound server of its own.
class RealSpeechService : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path build = VTTS_BINARY_DIR;
    bundle_ = build / "Velmur_for_Mac" / "App" / "Velmur for Mac.app";
    const fs::path module = build / "speechd-module" / "sd_velmur";
    const fs::path provider = build / "Velmur_Speech_Provider" / "libvelmur-speech-provider.so";
    if (!velmur::testing::find_program("speech-dispatcher") || !velmur::testing::find_program("pulseaudio")) {
      GTEST_SKIP() << "speech-dispatcher or pulseaudio missing";
    }
    if (!fs::exists(module) || !fs::exists(provider) || !fs::exists(bundle_ / "Contents/Resources/Models/bundle.json")) {
      GTEST_SKIP() << "sd_velmur, the provider plug-in or the bundle's model folder is not built";
    }

    home_ = temp_.path();
    const fs::path& runtime = runtime_.path();
    fs::create_directories(home_ / ".local" / "share");
    fs::create_directories(home_ / "log");
    // The module as installed: the program beside its voice catalogue, linked
    // from the user's module folder, its configuration in the user's one.
    const fs::path prefix = home_ / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "velmur");
    fs::copy_file(module, prefix / "bin" / "sd_velmur");
    fs::copy_file(bundle_ / "Contents/Resources/voices.json", prefix / "share/velmur/voices.json");
    fs::create_directories(home_ / ".local/libexec/speech-dispatcher-modules");
    fs::create_symlink(prefix / "bin" / "sd_velmur", home_ / ".local/libexec/speech-dispatcher-modules/sd_velmur");
    fs::create_directories(home_ / ".config/speech-dispatcher/modules");
    fs::copy_file(fs::path(VTTS_SOURCE_DIR) / "speechd-module/velmur.conf",
                  home_ / ".config/speech-dispatcher/modules/velmur.conf");

    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VELMUR_SPEECH_PROVIDER",
                             "SPEECHD_ADDRESS", "PULSE_SERVER", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("VELMUR_SPEECH_PROVIDER", provider.c_str(), 1);
    ::unsetenv("SPEECHD_ADDRESS");
    ::unsetenv("PULSE_SERVER");
#if defined(__SANITIZE_THREAD__)
    // The server the library starts passes its environment on to the module,
    // whose reports would go to the server's log, which no test reads: they
    // go to files TearDown reads.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    ::setenv("TSAN_OPTIONS",
             velmur::testing::tsan_options_logging_to(home_ / "log", tsanOptions ? tsanOptions : "").c_str(), 1);
#endif

    // Found by XDG_RUNTIME_DIR, as the library's speech-dispatcher finds it.
    auto pulse = velmur::testing::PrivatePulse::start({.runtime_dir = runtime, .sink_name = "velmur_test"});
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_.emplace(std::move(*pulse));
    vtts_fake::reset();
  }

  void TearDown() override {
    model_.reset();
    queue_->runPending();
    vtts_fake::waitUntilAllFreed();
    // The server the library started for us, then our sound server.
    std::ifstream pidFile(runtime_ / "speech-dispatcher/pid/speech-dispatcher.pid");
    if (long pid = 0; pidFile >> pid && pid > 1) {
      ::kill(pid_t(pid), SIGTERM);
      waitFor([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10s);
    }
    pulse_.reset();
    // A sanitizer build's module writes each report as it finds it.
    if (!home_.empty()) {
      for (const auto& report : velmur::testing::tsan_reports(home_ / "log")) {
        ADD_FAILURE() << "the module reported a data race (" << report.file << "):\n" << report.text;
      }
    }
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  velmur::testing::TempDir temp_{"velmur-speechd"};
  // XDG_RUNTIME_DIR, where the sound server and the library's speech-dispatcher
  // make their sockets ("pulse/native", "speech-dispatcher/speechd.sock").
  velmur::testing::TempDir runtime_{"velmur-speechd-run", velmur::testing::SocketRoom{31}};
  fs::path home_, bundle_;
  std::optional<velmur::testing::PrivatePulse> pulse_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<testing::MainQueue> queue_ = std::make_shared<testing::MainQueue>();
  std::unique_ptr<AppModel> model_;
};

TEST_F(RealSpeechService, PreparedVoicesAppearAfterTheReloadAndTheTestSentenceIsSpoken) {
  auto owned = std::make_unique<SpeechDispatcherSynthesizer>();
  SpeechDispatcherSynthesizer* synthesizer = owned.get();
  // The server starts now, before the model folder is installed: the module has no voices.
  EXPECT_TRUE(synthesizer->speechVoices().empty());

  AppModelConfig config;
  config.bundle = MainBundle(bundle_);
  config.catalog = voice_catalog::loadVoiceCatalog(bundle_ / "Contents/Resources/voices.json");
  ASSERT_EQ(config.catalog.size(), 7u);
  model_ = std::make_unique<AppModel>(queue_, std::move(owned), std::move(config));
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() != AppModel::kPreparingStatus; }));
  ASSERT_EQ(model_->status(), "Ready: 7 voices, five languages.");

  // Preparation asked the server to reload its modules: the provider now lists every voice.
  std::vector<SystemVoice> voices;
  ASSERT_TRUE(waitFor([&] { return (voices = synthesizer->speechVoices()).size() == 7; }, 30s));
  for (const auto& entry : model_->catalog()) {
    EXPECT_TRUE(std::any_of(voices.begin(), voices.end(),
                            [&](const SystemVoice& v) { return v.identifier.ends_with(entry.id()); }))
        << entry.name;
  }

  // Spoken to its end through the server, the module and the provider.
  // The window does not wait for the service: the status follows its answers.
  model_->setText("Hello.");
  model_->speak();
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() == "Speaking with Freya."; }));
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() == "Ready."; }, 90s));
  EXPECT_FALSE(model_->speaking());

  // A second test while the first speaks: the first is cancelled, the second finishes.
  model_->setText("One. Two. Three. Four. Five. Six. Seven. Eight.");
  model_->speak();
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() == "Speaking with Freya."; }));
  model_->setText("Nine.");
  model_->speak();
  EXPECT_TRUE(model_->speaking());
  ASSERT_TRUE(queue_->runUntil([&] { return model_->status() == "Ready."; }, 90s));
  EXPECT_FALSE(model_->speaking());

  // Stopping reports the cancelled utterance, on a connection of its own.
  struct Recorder : SpeechSynthesizerDelegate {
    std::mutex mutex;
    std::vector<std::string> events;
    void didFinish(std::shared_ptr<Utterance> u) override {
      std::lock_guard lock(mutex);
      events.push_back("finish " + u->text());
    }
    void didCancel(std::shared_ptr<Utterance> u) override {
      std::lock_guard lock(mutex);
      events.push_back("cancel " + u->text());
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex);
      return events;
    }
  } recorder;
  SpeechDispatcherSynthesizer direct;
  direct.setDelegate(&recorder);
  const std::string longText = "One. Two. Three. Four. Five. Six. Seven. Eight. Nine. Ten. Eleven. Twelve.";
  // The demo voice says all of it in a fraction of a second: stop at once.
  direct.speak(std::make_shared<Utterance>(longText, voices.front()));
  direct.stopSpeaking();
  ASSERT_TRUE(waitFor([&] { return !recorder.seen().empty(); }, 30s));
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"cancel " + longText});
}

}  // namespace
}  // namespace velmur_app
