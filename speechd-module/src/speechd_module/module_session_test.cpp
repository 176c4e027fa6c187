#include "speechd_module/module_session.hpp"

#include <gtest/gtest.h>

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/trace.hpp"
#include "speech_core/audio_pipe.hpp"
#include "speech_core/speech_request.hpp"

namespace speechd_module {
namespace {

namespace sp = platform::speech_provider;

// A provider that answers each request from a pipe the test feeds: audio
// arrives only when the test pushes it, as from a real engine. Like the real
// provider, it speaks no request its markup parser refuses.
class FakeUnit : public sp::SpeechSynthesisProviderAudioUnit {
 public:
  FakeUnit() : SpeechSynthesisProviderAudioUnit({}) { pipe_->finish(false); }

  sp::AudioUnitBusArray outputBusses() override {
    return {std::make_shared<sp::AudioUnitBus>(sp::AudioFormat{24000, 1})};
  }
  std::vector<sp::ProviderVoice> speechVoices() override { return voices; }
  void setSpeechVoices(std::vector<sp::ProviderVoice>) override {}
  sp::RenderBlock internalRenderBlock() override {
    return [this](sp::RenderActionFlags& flags, const sp::AudioTimeStamp&, std::uint32_t frames,
                  std::int64_t, sp::AudioBufferList& list) -> sp::OSStatus {
      std::shared_ptr<speech_core::AudioPipe> pipe;
      {
        std::lock_guard lock(mutex_);
        pipe = pipe_;
      }
      const auto result = pipe->read(static_cast<float*>(list.buffers[0].data), frames, readTimeoutSeconds);
      list.buffers[0].byteSize = std::uint32_t(result.copied) * sizeof(float);
      if (result.complete) flags |= sp::kRenderOfflineComplete;
      return sp::kNoErr;
    };
  }
  void synthesizeSpeechRequest(const sp::ProviderRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    pipe_ = std::make_shared<speech_core::AudioPipe>(48000);
    try {
      texts.push_back(speech_core::SpeechRequest::parse(request.ssmlRepresentation).text);
    } catch (const std::exception& e) {
      texts.push_back("[refused: " + std::string(e.what()) + "]");
      pipe_->finish(false);
      return;
    }
    if (isFirstAudioHeld && requests.size() == 1) return;
    if (!audio.empty() && requests.size() > silentRequests && requests.size() <= requestsWithAudio) {
      pipe_->push(audio);
      pipe_->finish(false);
    }
  }
  // Lets the first request's audio arrive.
  void releaseAudio() {
    std::lock_guard lock(mutex_);
    isFirstAudioHeld = false;
    pipe_->push(audio);
    pipe_->finish(false);
  }
  void cancelSpeechRequest() override {
    std::lock_guard lock(mutex_);
    ++cancels;
    pipe_->finish(true);
  }

  std::vector<sp::ProviderVoice> voices;
  std::vector<float> audio;  // each request's whole audio; empty: none arrives
  std::size_t requestsWithAudio = 1000;  // later requests get none
  std::size_t silentRequests = 0;        // so many first requests get none
  double readTimeoutSeconds = 5.0;       // a render waiting longer ends the request
  bool isFirstAudioHeld = false;         // the first request's audio waits for releaseAudio()
  std::vector<sp::ProviderRequest> requests;
  std::vector<std::string> texts;  // each request's text as the provider reads it
  int cancels = 0;

 private:
  std::mutex mutex_;
  std::shared_ptr<speech_core::AudioPipe> pipe_ = std::make_shared<speech_core::AudioPipe>(1);
};

struct Transcript {
  std::vector<std::string> lines;    // protocol lines; a run of audio frames is one "[audio]"
  std::vector<std::int16_t> samples;  // every 705 frame's samples, decoded
};

Transcript decode(const std::string& out) {
  Transcript t;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::string_view audioTag("705-AUDIO\0", 10);
    if (std::string_view(out).substr(at).starts_with(audioTag)) {
      at += audioTag.size();
      std::string bytes;
      while (out[at] != '\n') {
        if (out[at] == 0x7d) {
          bytes += char(out[at + 1] ^ 0x20);
          at += 2;
        } else {
          bytes += out[at++];
        }
      }
      ++at;
      const auto n = bytes.size() / 2;
      const auto old = t.samples.size();
      t.samples.resize(old + n);
      std::memcpy(t.samples.data() + old, bytes.data(), n * 2);
      if (t.lines.empty() || t.lines.back() != "[audio]") t.lines.push_back("[audio]");
      continue;
    }
    const auto end = out.find('\n', at);
    const auto line = out.substr(at, end - at);
    if (!line.starts_with("705")) t.lines.push_back(line);
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return t;
}

Transcript runSession(FakeUnit& unit, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  {
    ModuleSession session(in, out, unit, {.framesPerBlock = 480, .progressInterval = std::chrono::milliseconds(50)});
    EXPECT_EQ(session.run(), 0);
  }
  return decode(out.str());
}

// An output the test can watch while the session writes to it.
class WatchedOutput : public std::streambuf {
 public:
  void waitFor(std::string_view text, int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      int found = 0;
      for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++found;
      return found >= count;
    });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, std::size_t(n));
    changed_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = char(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// One write of a server: `text`, sent once `after_ends` requests in all have ended.
struct Send {
  std::string text;
  int after_ends = 0;
};

// Like a server: sends each text in turn, each once the requests before it have ended.
Transcript runServer(FakeUnit& unit, const std::vector<Send>& sends,
                     SessionOptions options = {.framesPerBlock = 480,
                                               .progressInterval = std::chrono::milliseconds(50)}) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  __gnu_cxx::stdio_filebuf<char> buffer(fds[0], std::ios::in);
  std::istream in(&buffer);
  WatchedOutput watched;
  std::ostream out(&watched);
  std::thread server([&] {
    for (const Send& send : sends) {
      if (send.after_ends > 0) watched.waitFor("702 END\n", send.after_ends);
      EXPECT_EQ(write(fds[1], send.text.data(), send.text.size()), ssize_t(send.text.size()));
    }
    close(fds[1]);
  });
  {
    ModuleSession session(in, out, unit, options);
    EXPECT_EQ(session.run(), 0);
  }
  server.join();
  return decode(watched.text());
}

// Sends script, waits until n requests have ended, then sends rest.
Transcript runSpeaking(FakeUnit& unit, const std::string& script, int n, const std::string& rest,
                       SessionOptions options = {.framesPerBlock = 480,
                                                 .progressInterval = std::chrono::milliseconds(50)}) {
  return runServer(unit, {{script, 0}, {rest, n}}, options);
}

bool has(const Transcript& t, std::string_view line) {
  return std::find(t.lines.begin(), t.lines.end(), line) != t.lines.end();
}

std::vector<sp::ProviderVoice> twoVoices() {
  return {{"Velmur Alba", "com.tarvo.velmurmac.voice.Alba", {"en-US"}, {"en-US"}},
          {"Velmur Bruno", "com.tarvo.velmurmac.voice.Bruno", {"de-DE"}, {"de-DE"}}};
}

TEST(ModuleSession, HandshakeListsTheProviderVoices) {
  FakeUnit unit;
  unit.voices = twoVoices();
  const auto t = runSession(unit,
                            "INIT\nAUDIO\naudio_output_method=server\n.\nLOGLEVEL\nlog_level=3\n.\n"
                            "LIST VOICES\nBOGUS\nQUIT\n");
  const std::vector<std::string> want = {"299-Velmur: initialized.",
                                         "299 OK LOADED SUCCESSFULLY",
                                         "207 OK RECEIVING AUDIO SETTINGS",
                                         "203 OK AUDIO INITIALIZED",
                                         "207 OK RECEIVING LOGLEVEL SETTINGS",
                                         "203 OK LOGLEVEL SET",
                                         "200-Velmur Alba\ten-US\tnone",
                                         "200-Velmur Bruno\tde-DE\tnone",
                                         "200 OK VOICE LIST SENT",
                                         "300 ERROR UNKNOWN COMMAND",
                                         "210 OK QUIT"};
  EXPECT_EQ(t.lines, want);
}

TEST(ModuleSession, RefusesAudioItWouldHaveToPlayItself) {
  FakeUnit unit;
  const auto t = runSession(unit, "AUDIO\naudio_output_method=pulse\n.\nQUIT\n");
  EXPECT_TRUE(has(t, "303 ERROR INVALID PARAMETER OR VALUE"));
}

TEST(ModuleSession, SpeaksWithTheChosenVoiceAndStreamsEverySample) {
  FakeUnit unit;
  unit.voices = twoVoices();
  for (int i = 0; i < 1000; ++i) unit.audio.push_back(float(i % 200 - 100) / 128.0f);
  const auto t = runSpeaking(unit,
                             "SET\nsynthesis_voice=velmur bruno\nlanguage=en\n.\n"
                             "SPEAK\n<speak>Hello <mark name=\"__spd_0\"/></speak>\n.\n",
                             1, "QUIT\n");
  // The stretch after the mark holds no text: it makes no request.
  ASSERT_EQ(unit.requests.size(), 1u);
  EXPECT_EQ(unit.requests[0].voice.identifier, "com.tarvo.velmurmac.voice.Bruno");
  EXPECT_EQ(unit.requests[0].ssmlRepresentation, "<speak>Hello </speak>");
  const std::vector<std::string> events(t.lines.begin() + 2, t.lines.end());
  const std::vector<std::string> want = {"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "[audio]",
                                         "700-__spd_0", "700 INDEX MARK", "702 END", "210 OK QUIT"};
  EXPECT_EQ(events, want);
  // Every sample of the request, without the last block's zero padding.
  ASSERT_EQ(t.samples.size(), 1000u);
  std::vector<std::int16_t> pcm(1000);
  toPcm16(unit.audio.data(), unit.audio.size(), pcm.data());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(t.samples[i], pcm[i]) << "sample " << i;
  }
}

TEST(ModuleSession, ReportsEachMarkAfterTheAudioBeforeIt) {
  FakeUnit unit;
  unit.voices = twoVoices();
  unit.audio.assign(700, 0.25f);
  const auto t = runSpeaking(unit,
                             "SET\nrate=50\nvolume=100\n.\n"
                             "SPEAK\n<speak><mark name=\"start\"/>One.<mark name=\"__spd_0\"/> "
                             "<s>Two.</s><mark name=\"__spd_1\"/></speak>\n.\n",
                             1, "QUIT\n");
  const std::vector<std::string> events(t.lines.begin() + 2, t.lines.end() - 1);
  const std::vector<std::string> want = {"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN",
                                         "700-start",  "700 INDEX MARK",
                                         "[audio]",  "700-__spd_0", "700 INDEX MARK",
                                         "[audio]",  "700-__spd_1", "700 INDEX MARK",
                                         "702 END"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(t.samples.size(), 1400u);
  // Each stretch is a document of its own with the server's rate.
  ASSERT_EQ(unit.requests.size(), 2u);
  EXPECT_EQ(unit.requests[0].ssmlRepresentation, "<speak><prosody rate=\"1.7321\">One.</prosody></speak>");
  EXPECT_EQ(unit.requests[1].ssmlRepresentation,
            "<speak><prosody rate=\"1.7321\"> <s>Two.</s></prosody></speak>");
}

TEST(ModuleSession, StopBetweenStretchesEndsTheMessage) {
  FakeUnit unit;
  unit.voices = twoVoices();
  // The first stretch has audio; the second would wait for audio forever.
  unit.audio.assign(100, 0.25f);
  unit.requestsWithAudio = 1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  __gnu_cxx::stdio_filebuf<char> buffer(fds[0], std::ios::in);
  std::istream in(&buffer);
  WatchedOutput watched;
  std::ostream out(&watched);
  std::thread server([&] {
    const std::string speak = "SPEAK\n<speak>One.<mark name=\"m\"/>Two.</speak>\n.\n";
    EXPECT_EQ(write(fds[1], speak.data(), speak.size()), ssize_t(speak.size()));
    watched.waitFor("700 INDEX MARK\n", 1);
    const std::string stop = "STOP\nQUIT\n";
    EXPECT_EQ(write(fds[1], stop.data(), stop.size()), ssize_t(stop.size()));
    close(fds[1]);
  });
  {
    ModuleSession session(in, out, unit, {.framesPerBlock = 480, .progressInterval = std::chrono::milliseconds(50)});
    EXPECT_EQ(session.run(), 0);
  }
  server.join();
  const auto t = decode(watched.text());
  EXPECT_TRUE(has(t, "703 STOP"));
  EXPECT_FALSE(has(t, "702 END"));
  EXPECT_EQ(t.samples.size(), 100u);
}

// The server resumes a paused message after the last of its marks it was
// told of: the module goes on to the next one, reports it and pauses there,
// so nothing heard is heard again. Marks of the client's own are passed on the way.
TEST(ModuleSession, PauseGoesOnToTheNextServerMark) {
  struct {
    std::string_view name, message;
    std::vector<std::string> want;  // the events after the pause
    std::size_t wantRequests;
  } cases[] = {
      {"a sentence mark next", R"(<speak>One.<mark name="__spd_0"/> Two.<mark name="__spd_1"/> Three.</speak>)",
       {"[audio]", "700-__spd_0", "700 INDEX MARK", "704 PAUSE"}, 1},
      {"a client's mark on the way",
       R"(<speak>One.<mark name="own"/> Two.<mark name="__spd_0"/> Three.</speak>)",
       {"[audio]", "700-own", "700 INDEX MARK", "[audio]", "700-__spd_0", "700 INDEX MARK", "704 PAUSE"}, 2},
      {"no server mark left: to the end", R"(<speak>One.<mark name="own"/> Two.</speak>)",
       {"[audio]", "700-own", "700 INDEX MARK", "[audio]", "702 END"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnit unit;
    unit.voices = twoVoices();
    unit.audio.assign(500, 0.25f);
    unit.isFirstAudioHeld = true;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    __gnu_cxx::stdio_filebuf<char> buffer(fds[0], std::ios::in);
    std::istream in(&buffer);
    WatchedOutput watched;
    std::ostream out(&watched);
    const auto sendText = [&](const std::string& text) {
      EXPECT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    };
    std::thread server([&] {
      sendText("SPEAK\n" + std::string(c.message) + "\n.\n");
      // The first sentence is being made: pause it. The unknown command's
      // answer shows the pause has been read before its audio arrives.
      watched.waitFor("701 BEGIN\n", 1);
      sendText("PAUSE\nBOGUS\n");
      watched.waitFor("300 ERROR UNKNOWN COMMAND\n", 1);
      unit.releaseAudio();
      watched.waitFor(c.want.back() + "\n", 1);
      sendText("QUIT\n");
      close(fds[1]);
    });
    {
      ModuleSession session(in, out, unit, {.framesPerBlock = 480, .progressInterval = std::chrono::milliseconds(50)});
      EXPECT_EQ(session.run(), 0);
    }
    server.join();
    const auto t = decode(watched.text());
    const auto paused = std::find(t.lines.begin(), t.lines.end(), "300 ERROR UNKNOWN COMMAND");
    ASSERT_NE(paused, t.lines.end()) << ::testing::PrintToString(t.lines);
    std::vector<std::string> events(paused + 1, t.lines.end());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "210 OK QUIT");
    events.pop_back();
    EXPECT_EQ(events, c.want);
    EXPECT_EQ(unit.requests.size(), c.wantRequests);
    EXPECT_EQ(t.samples.size(), 500 * c.wantRequests);
  }
}

// The unit ends a request whose engine is still loading after its first-audio
// wait; the module asks again a few times before it gives the text up.
TEST(ModuleSession, AsksAgainWhenAColdStartGaveUpOnTheText) {
  struct {
    std::size_t silentRequests, wantRequests, wantSamples;
  } cases[] = {{1, 2, 300}, {100, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silentRequests);
    FakeUnit unit;
    unit.voices = twoVoices();
    unit.audio.assign(300, 0.25f);
    unit.silentRequests = c.silentRequests;
    unit.readTimeoutSeconds = 0.2;
    const auto t = runSpeaking(unit, "SPEAK\n<speak>Hi</speak>\n.\n", 1, "QUIT\n",
                               {.framesPerBlock = 480,
                                .coldStartWait = std::chrono::milliseconds(100),
                                .coldStartRetries = 2,
                                .progressInterval = std::chrono::milliseconds(50)});
    EXPECT_EQ(unit.requests.size(), c.wantRequests);
    for (const auto& r : unit.requests) EXPECT_EQ(r.ssmlRepresentation, "<speak>Hi</speak>");
    EXPECT_EQ(t.samples.size(), c.wantSamples);
    EXPECT_TRUE(has(t, "702 END"));
  }
}

TEST(ModuleSession, PlainTextAndCharactersBecomeEscapedMarkup) {
  FakeUnit unit;
  unit.voices = twoVoices();
  unit.audio = {0.5f};
  runSpeaking(unit, "SPEAK\nTom & <Jerry>\n..\n.\n", 1, "CHAR\n<\n.\nQUIT\n");
  ASSERT_EQ(unit.requests.size(), 2u);
  EXPECT_EQ(unit.requests[0].ssmlRepresentation, "<speak>Tom &amp; &lt;Jerry&gt;\n.</speak>");
  EXPECT_EQ(unit.requests[1].ssmlRepresentation, "<speak>&lt;</speak>");
  EXPECT_EQ(unit.requests[0].voice.name, "Velmur Alba");  // no setting: the first voice
}

// A screen reader reading a terminal or a document passes on whatever it
// holds; the server wraps it in <speak>. Every message is heard.
TEST(ModuleSession, AMessageXmlCannotHoldIsStillSpoken) {
  struct {
    std::string_view name;
    std::string message;
    std::vector<std::string> want;  // each request's text
    bool isLoggedAsText = false;
  } cases[] = {
      {"a bell", "<speak>Bell\x07 rings here.</speak>", {"Bell  rings here."}},
      {"a vertical tab", "<speak>Line one\vline two.</speak>", {"Line one line two."}},
      {"an escape sequence", "<speak>\x1b[1mBold\x1b[0m text.</speak>", {"[1mBold [0m text."}},
      {"U+FFFE", "<speak>Odd \xEF\xBF\xBE one.</speak>", {"Odd   one."}},
      {"invalid UTF-8", "<speak>Caf\xE9 au lait.</speak>", {"Caf\uFFFD au lait."}},
      {"a bell in plain text", "Bell\x07 rings.", {"Bell  rings."}},
      {"a bell between marks", "<speak>One\x07.<mark name=\"__spd_0\"/> Two.</speak>", {"One .", "Two."}},
      {"an unclosed tag", "<speak>Hello <emphasis>world.</speak>", {"Hello world."}, true},
      {"a reference to a control character", "<speak>A&#27;b &amp; c.</speak>", {"A b & c."}},
      {"a reference to an escape between marks", "<speak>One&#x1B;.<mark name=\"__spd_0\"/> Two.</speak>",
       {"One .", "Two."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnit unit;
    unit.voices = twoVoices();
    unit.audio.assign(300, 0.25f);
    base::trace::Capture capture;
    const auto t = runSpeaking(unit, "SPEAK\n" + c.message + "\n.\n", 1, "QUIT\n");
    EXPECT_EQ(unit.texts, c.want);
    EXPECT_EQ(t.samples.size(), 300 * c.want.size());
    EXPECT_TRUE(has(t, "702 END"));
    if (c.want.size() > 1) {
      EXPECT_TRUE(has(t, "700-__spd_0"));
    }
    std::vector<std::string> logged;
    for (const auto& r : capture.events("com.tarvo.velmurmac/speechd-module")) {
      if (r.message.starts_with("Speaking the message as plain text")) logged.push_back(r.message);
    }
    ASSERT_EQ(logged.size(), c.isLoggedAsText ? 1u : 0u);
    if (c.isLoggedAsText) {
      EXPECT_NE(logged[0].find("its markup does not parse ("), std::string::npos) << logged[0];
    }
  }
}

// The server sends voice and language with every message: whichever the
// client changed last picks the voice.
TEST(ModuleSession, TheNewerOfVoiceAndLanguagePicksTheVoice) {
  const std::vector<sp::ProviderVoice> voices = {
      {"Velmur Alba", "alba", {"en-US"}, {"en-US"}},        {"Velmur Freya", "freya", {"en-GB"}, {"en-GB"}},
      {"Velmur Oscar", "oscar", {"en-US"}, {"en-US"}},      {"Velmur Camille", "camille", {"fr-FR"}, {"fr-FR"}},
      {"Velmur Lukas", "lukas", {"de-DE"}, {"de-DE"}},
  };
  struct {
    std::string_view name, voice, language, want;
  } steps[] = {
      {"a voice and its language", "Velmur Oscar", "en-US", "oscar"},
      {"then French: the first French voice", "Velmur Oscar", "fr", "camille"},
      {"the same settings again", "Velmur Oscar", "fr", "camille"},
      {"back to English: the chosen voice speaks it", "Velmur Oscar", "en", "oscar"},
      {"a language without a voice: the chosen one", "Velmur Oscar", "ja", "oscar"},
      {"a new voice with the language unchanged", "Velmur Lukas", "ja", "lukas"},
      {"voice and language at once: the voice", "Velmur Freya", "fr", "freya"},
      {"then German", "Velmur Freya", "de", "lukas"},
      {"a voice type: no voice name, the language's", "NULL", "de", "lukas"},
      {"a voice the unit lacks: the language's", "Velmur Nobody", "fr", "camille"},
      {"neither: the first voice", "NULL", "NULL", "alba"},
  };
  FakeUnit unit;
  unit.voices = voices;
  unit.audio = {0.5f};
  // Each message once the one before has ended, as a server sends them.
  std::vector<Send> sends;
  for (const auto& step : steps) {
    sends.push_back({"SET\nvoice=male1\nlanguage=" + std::string(step.language) + "\nsynthesis_voice=" +
                         std::string(step.voice) + "\n.\nSPEAK\nHi\n.\n",
                     int(sends.size())});
  }
  sends.push_back({"QUIT\n", int(sends.size())});
  runServer(unit, sends);
  ASSERT_EQ(unit.requests.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(unit.requests[i].voice.identifier, steps[i].want);
  }
}

// Screen readers send the user's language with its region; a voice of the
// language speaks it, and a language no voice speaks is said in the log.
TEST(ModuleSession, ARegionalLanguageFindsTheVoiceOfItsLanguage) {
  const std::vector<sp::ProviderVoice> voices = {
      {"Velmur Alba", "alba", {"en-US"}, {"en-US"}},          {"Velmur Freya", "freya", {"en-GB"}, {"en-GB"}},
      {"Velmur Oscar", "oscar", {"en-US"}, {"en-US"}},        {"Velmur Camille", "camille", {"fr-FR"}, {"fr-FR"}},
      {"Velmur Lukas", "lukas", {"de-DE"}, {"de-DE"}},        {"Velmur Lucía", "lucia", {"es-ES"}, {"es-ES"}},
      {"Velmur Inês", "ines", {"pt-PT"}, {"pt-PT"}},
  };
  struct {
    std::string_view language, voice, want;
    bool isLogged = false;
  } steps[] = {
      {"fr", "NULL", "camille"},
      {"fr-FR", "NULL", "camille"},
      {"fr-ca", "NULL", "camille"},
      {"pt-BR", "NULL", "ines"},
      {"es_MX", "NULL", "lucia"},
      {"de-AT", "NULL", "lukas"},
      {"de-ch", "NULL", "lukas"},
      {"en-AU", "NULL", "alba"},
      {"en-GB", "NULL", "freya"},
      {"f", "NULL", "alba", true},
      {"f", "NULL", "alba"},  // said once, not with every message
      {"e", "NULL", "alba", true},
      {"fr-CA", "Velmur Camille", "camille"},
      {"en-AU", "Velmur Camille", "alba"},  // the language is newer: its voice
      {"en-AU", "Velmur Oscar", "oscar"},
      {"en-GB", "Velmur Oscar", "oscar"},  // the chosen voice speaks English: it stays
      {"ja", "Velmur Oscar", "oscar", true},
  };
  FakeUnit unit;
  unit.voices = voices;
  unit.audio = {0.5f};
  std::vector<Send> sends;
  for (const auto& step : steps) {
    sends.push_back({"SET\nlanguage=" + std::string(step.language) + "\nsynthesis_voice=" + std::string(step.voice) +
                         "\n.\nSPEAK\nHi\n.\n",
                     int(sends.size())});
  }
  sends.push_back({"QUIT\n", int(sends.size())});
  base::trace::Capture capture;
  runServer(unit, sends);
  ASSERT_EQ(unit.requests.size(), std::size(steps));
  std::vector<std::string> wantLogged;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].language);
    EXPECT_EQ(unit.requests[i].voice.identifier, steps[i].want);
    if (steps[i].isLogged) wantLogged.emplace_back(steps[i].language);
  }
  std::vector<std::string> logged;
  for (const auto& r : capture.events("com.tarvo.velmurmac/speechd-module")) {
    if (r.message.starts_with("no Velmur voice speaks")) {
      EXPECT_EQ(r.level, base::trace::Level::Warn) << r.message;
      logged.push_back(r.message);
    }
  }
  ASSERT_EQ(logged.size(), wantLogged.size()) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[0], "no Velmur voice speaks the language \"f\": Velmur Alba (en-US) speaks instead, as the first voice");
  EXPECT_EQ(logged[2],
            "no Velmur voice speaks the language \"ja\": Velmur Oscar (en-US) speaks instead, as the voice the client "
            "chose");
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_NE(logged[i].find("\"" + wantLogged[i] + "\""), std::string::npos) << logged[i];
  }
}

// The voices as the provider lists the catalogue, sorted by locale: Alba's
// locale is "characters", which it speaks as "en-US".
std::vector<sp::ProviderVoice> catalogVoices() {
  return {{"Velmur Alba", "alba", {"en-US"}, {"en-US"}},     {"Velmur Lukas", "lukas", {"de-DE"}, {"de-DE"}},
          {"Velmur Freya", "freya", {"en-GB"}, {"en-GB"}},   {"Velmur Oscar", "oscar", {"en-US"}, {"en-US"}},
          {"Velmur Lucía", "lucia", {"es-ES"}, {"es-ES"}},   {"Velmur Camille", "camille", {"fr-FR"}, {"fr-FR"}},
          {"Velmur Inês", "ines", {"pt-PT"}, {"pt-PT"}}};
}

struct Step {
  std::string language, voice, want;  // language and synthesis_voice as the server sends them; the voice heard
};

// Speaks "Hi" once for each step, each after the one before has ended, and
// returns the module's warnings.
std::vector<std::string> speakSteps(FakeUnit& unit, const std::vector<Step>& steps,
                                    std::vector<std::string> characterVoices = {"alba"}) {
  std::vector<Send> sends;
  for (const auto& step : steps) {
    sends.push_back({"SET\nlanguage=" + step.language + "\nsynthesis_voice=" + step.voice + "\n.\nSPEAK\nHi\n.\n",
                     int(sends.size())});
  }
  sends.push_back({"QUIT\n", int(sends.size())});
  base::trace::Capture capture;
  runServer(unit, sends,
            {.framesPerBlock = 480, .progressInterval = std::chrono::milliseconds(50),
             .characterVoices = std::move(characterVoices)});
  EXPECT_EQ(unit.requests.size(), steps.size());
  for (std::size_t i = 0; i < std::min(steps.size(), unit.requests.size()); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i << ": language " << steps[i].language.substr(0, 20)
                                      << ", voice " << steps[i].voice);
    EXPECT_EQ(unit.requests[i].voice.identifier, steps[i].want);
  }
  std::vector<std::string> warnings;
  for (const auto& r : capture.events("com.tarvo.velmurmac/speechd-module")) {
    if (r.level == base::trace::Level::Warn) warnings.push_back(r.message);
  }
  return warnings;
}

// A screen reader asking for English, or a client with no language, expects
// a plain voice: a character voice speaks only when a client names it. The
// server sends "c" for a client in the C or POSIX locale: no language. The
// first voice, a character voice, has a plain voice of its language stand in.
TEST(ModuleSession, PlainVoicesSpeakBeforeCharacterVoices) {
  FakeUnit unit;
  unit.voices = catalogVoices();
  unit.audio = {0.5f};
  const auto warnings = speakSteps(unit, {
                                             {"en", "NULL", "freya"},
                                             {"en-US", "NULL", "oscar"},
                                             {"EN_us", "NULL", "oscar"},
                                             {"NULL", "NULL", "oscar"},
                                             {"c", "NULL", "oscar"},
                                             {"C", "NULL", "oscar"},
                                             {"POSIX", "NULL", "oscar"},
                                             {"C.UTF-8", "NULL", "oscar"},
                                             {"ja", "NULL", "oscar"},
                                             {"en", "Velmur Alba", "alba"},
                                             {"ja", "Velmur Alba", "alba"},
                                             {"c", "Velmur Alba", "alba"},
                                         });
  const std::vector<std::string> want = {
      "no Velmur voice speaks the language \"ja\": Velmur Oscar (en-US) speaks instead, as the default voice (the "
      "first, Velmur Alba, is a character voice)",
      "no Velmur voice speaks the language \"ja\": Velmur Alba (en-US) speaks instead, as the voice the client chose"};
  EXPECT_EQ(warnings, want);
}

// Without a plain voice of the first voice's language any plain voice stands
// in; without any, the first voice.
TEST(ModuleSession, AStandInIsPlainWhereThereIsOne) {
  struct {
    std::string_view name;
    std::vector<sp::ProviderVoice> voices;
    std::string want;
  } cases[] = {
      {"no plain voice of its language",
       {{"Velmur Alba", "alba", {"en-US"}, {"en-US"}}, {"Velmur Lukas", "lukas", {"de-DE"}, {"de-DE"}}},
       "lukas"},
      {"only character voices",
       {{"Velmur Alba", "alba", {"en-US"}, {"en-US"}}, {"Velmur Bea", "bea", {"en-US"}, {"en-US"}}},
       "alba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnit unit;
    unit.voices = c.voices;
    unit.audio = {0.5f};
    speakSteps(unit, {{"NULL", "NULL", c.want}, {"ja", "NULL", c.want}}, {"alba", "bea"});
  }
}

// A client switching languages back and forth is warned of each language
// without a voice once, not at each switch, and its value is quoted in the
// log escaped and cut short, whatever it holds.
TEST(ModuleSession, WarnsOnceOfEachLanguageWithoutAVoice) {
  FakeUnit unit;
  unit.voices = catalogVoices();
  unit.audio = {0.5f};
  const std::string huge = "x\x1b[2J\"\\\x7f\xc3" + std::string(1 << 20, 'a');
  const auto warnings = speakSteps(unit, {
                                             {"ja", "NULL", "oscar"},
                                             {"en", "NULL", "freya"},
                                             {"ja", "NULL", "oscar"},
                                             {"en", "NULL", "freya"},
                                             {"ja", "NULL", "oscar"},
                                             {"ja", "Velmur Oscar", "oscar"},  // another stand-in: said again
                                             {"en", "Velmur Oscar", "oscar"},
                                             {"ja", "Velmur Oscar", "oscar"},
                                             {huge, "Velmur Oscar", "oscar"},
                                             {"en", "Velmur Oscar", "oscar"},
                                             {huge, "Velmur Oscar", "oscar"},
                                         });
  const std::vector<std::string> want = {
      "no Velmur voice speaks the language \"ja\": Velmur Oscar (en-US) speaks instead, as the default voice (the "
      "first, Velmur Alba, is a character voice)",
      "no Velmur voice speaks the language \"ja\": Velmur Oscar (en-US) speaks instead, as the voice the client chose",
      "no Velmur voice speaks the language \"x\\x1b[2J\\\"\\\\\\x7f\\xc3" + std::string(55, 'a') +
          "…\": Velmur Oscar (en-US) speaks instead, as the voice the client chose"};
  EXPECT_EQ(warnings, want);
}

// The server sends every setting with each message, so only a change shows
// which of voice and language changed last; the later wins. A voice named
// under another language (Camille with the server's default en-US) is an
// ordinary choice; a voice named and not heard is logged with what the module
// knows: that the language changed last, not which client changed it.
TEST(ModuleSession, SaysWhichOfVoiceAndLanguageSpeaksWhenTheyDisagree) {
  FakeUnit unit;
  unit.voices = catalogVoices();
  unit.audio = {0.5f};
  const auto warnings = speakSteps(unit, {
                                             {"en-US", "Velmur Camille", "camille"},  // the default language
                                             {"en-US", "Velmur Lukas", "lukas"},      // the voice after the language
                                             {"de-AT", "Velmur Camille", "camille"},  // set together
                                             {"fr", "Velmur Camille", "camille"},     // Camille speaks French
                                             {"de-AT", "Velmur Camille", "lukas"},    // the language after the voice
                                             {"de-AT", "Velmur Oscar", "oscar"},      // the voice after the language
                                             {"de-AT", "Velmur Camille", "camille"},
                                             {"fr", "Velmur Camille", "camille"},
                                             {"de-AT", "Velmur Camille", "lukas"},  // said before: not again
                                             {"en-US", "Velmur Camille", "oscar"},
                                         });
  const std::vector<std::string> want = {
      "Velmur Lukas (de-DE) speaks the language \"de-AT\" instead of the voice Velmur Camille (fr-FR): of the two, "
      "the language changed last between messages (perhaps of different clients), and the later wins",
      "Velmur Oscar (en-US) speaks the language \"en-US\" instead of the voice Velmur Camille (fr-FR): of the two, "
      "the language changed last between messages (perhaps of different clients), and the later wins"};
  EXPECT_EQ(warnings, want);
}

TEST(ModuleSession, StopCancelsARequestStillWaitingForAudio) {
  FakeUnit unit;
  unit.voices = twoVoices();
  // No audio ever arrives: only the cancellation ends the render.
  const auto t = runSession(unit, "SPEAK\n<speak>Hi</speak>\n.\nSTOP\nQUIT\n");
  EXPECT_GE(unit.cancels, 1);
  EXPECT_TRUE(has(t, "703 STOP"));
  EXPECT_FALSE(has(t, "702 END"));
  EXPECT_TRUE(t.samples.empty());
}

// The server ends a client's message only on the module's end or stop: a
// refusal left a client waiting for the end forever.
TEST(ModuleSession, AMessageItCannotSpeakStopsAtOnce) {
  struct {
    const char* what;
    bool hasVoices;
    std::string message;
  } cases[] = {
      {"no voice installed", false, "SPEAK\nHi\n.\n"},
      {"a sound icon", true, "SOUND_ICON\nbell\n.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUnit unit;
    if (c.hasVoices) unit.voices = twoVoices();
    const auto t = runSession(unit, c.message + "QUIT\n");
    const std::vector<std::string> want = {"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "703 STOP",
                                           "210 OK QUIT"};
    EXPECT_EQ(t.lines, want);
    EXPECT_TRUE(unit.requests.empty());
  }
}

// A unit whose voice list changes from one read to the next: the i-th read
// gets listings[i], the last listing from then on.
class ChangingVoicesUnit : public FakeUnit {
 public:
  std::vector<sp::ProviderVoice> speechVoices() override {
    const auto& listing = listings.at(std::min(reads, listings.size() - 1));
    ++reads;
    return listing;
  }
  std::vector<std::vector<sp::ProviderVoice>> listings;
  std::size_t reads = 0;
};

// A screen reader sends a message for every key: while the voices are
// missing the log says so once, and again only after the unit listed some.
TEST(ModuleSession, AMessageWithoutVoicesIsLoggedOnceUntilVoicesCameBack) {
  ChangingVoicesUnit unit;
  unit.audio = {0.5f};
  std::string script;
  const auto send = [&](int times, const std::string& command, const std::vector<sp::ProviderVoice>& voices) {
    for (int i = 0; i < times; ++i) {
      unit.listings.push_back(voices);
      script += command;
    }
  };
  send(20, "SPEAK\nHi\n.\n", {});
  send(1, "SPEAK\nHi\n.\n", twoVoices());
  send(3, "SPEAK\nHi\n.\n", {});
  send(1, "LIST VOICES\n", twoVoices());
  send(2, "SPEAK\nHi\n.\n", {});
  base::trace::Capture capture;
  const auto t = runSession(unit, script + "QUIT\n");
  EXPECT_EQ(unit.reads, 27u);
  EXPECT_EQ(std::count(t.lines.begin(), t.lines.end(), "200 OK SPEAKING"), 26);
  std::vector<std::string> said;
  for (const auto& r : capture.events("com.tarvo.velmurmac/speechd-module")) {
    if (r.level == base::trace::Level::Error) said.push_back(r.message);
  }
  const std::vector<std::string> want(3, "Cannot speak the message: no Velmur voice is available");
  EXPECT_EQ(said, want);
}

// Only the unit's padding after the audio is left out: zeros of the audio
// itself (volume -100, a closing pause) are sent, to the last sample.
TEST(ModuleSession, SendsEverySampleOfSilentAudio) {
  struct {
    const char* what;
    std::size_t sounding, silent;
  } cases[] = {
      {"all silent", 0, 1000},
      {"a closing pause", 300, 700},
      {"a pause ending on a block edge", 500, 460},
      {"one silent sample", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUnit unit;
    unit.voices = twoVoices();
    unit.audio.assign(c.sounding, 0.5f);
    unit.audio.resize(c.sounding + c.silent, 0.0f);
    const auto t = runSpeaking(unit, "SPEAK\n<speak>Hi</speak>\n.\n", 1, "QUIT\n");
    ASSERT_EQ(t.samples.size(), c.sounding + c.silent);
    EXPECT_EQ(std::count(t.samples.begin(), t.samples.end(), std::int16_t(0)), std::ptrdiff_t(c.silent));
  }
}

TEST(ModulePcm, SaturatesAndZeroesNaN) {
  const float in[] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, std::nanf("")};
  std::int16_t out[6];
  toPcm16(in, 6, out);
  const std::int16_t want[] = {0, 32767, -32767, 32767, -32768, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

}  // namespace
}  // namespace speechd_module
