#pragma once
// A speech-dispatcher output module over a provider audio unit: reads the
// module protocol from in, answers on out, turns each message into the unit's
// marked-up requests (one per stretch between index marks, each mark reported
// once the audio before it has been sent) and streams the unit's audio back to
// the server as it is rendered. Stop cancels the unit's request; pause goes
// on to the next of the server's marks, reports it and pauses there. A
// message it cannot speak (no voice, a sound icon) begins and stops at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/speech_provider.hpp"
#include "speechd_module/message_markup.hpp"

namespace speechd_module {

struct SessionOptions {
  std::uint32_t framesPerBlock = 480;  // 20 ms at 24 kHz
  // Rendered blocks go to the server in messages of about this many frames
  // (the last of a request may be shorter): the server plays each message
  // before it reads the next, and every 20 ms one risks a gap in the sound.
  std::uint32_t framesPerMessage = 4800;
  // A request whose first render waited this long and brought nothing was
  // given up by the unit while its engine was still starting (it waits 20 s
  // for first audio): the host asks again, up to coldStartRetries times,
  // rather than let a cold start swallow the text.
  std::chrono::milliseconds coldStartWait = std::chrono::seconds(15);
  int coldStartRetries = 3;
  // How often a first block that keeps the render waiting is reported.
  std::chrono::milliseconds progressInterval = std::chrono::seconds(2);
  // Identifiers of the character voices (the catalogue's locale
  // "characters"). Of voices that answer a language equally, and as the
  // stand-in when none does, a voice of a real locale speaks before them: a
  // client asking for English expects a plain voice. Named, they speak as any.
  std::vector<std::string> characterVoices;
};

class ModuleSession {
 public:
  ModuleSession(std::istream& in, std::ostream& out,
                platform::speech_provider::SpeechSynthesisProviderAudioUnit& unit,
                SessionOptions options = {});
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Serves commands until QUIT or the end of input; returns the exit status.
  int run();

 private:
  enum class Ending { end, stop };
  enum class Outcome { done, failed, gaveUp };

  void send(std::string_view lines);
  bool readBlock(std::string& data, bool isKeyValue, std::string& error);
  void handleSpeak(std::string_view command);
  void speak(std::string markup);
  // Logs a warning the first time it is given (since the set last filled).
  void warnOnce(std::string message);
  // Accepts a message that cannot be spoken and ends it at once.
  void refuse();
  // Stops the message being spoken, if any, and waits for its end.
  void interrupt();
  void renderLoop(std::vector<MarkupSegment> segments, platform::speech_provider::ProviderVoice voice);
  // Renders the unit's current request to its end.
  Outcome renderRequest(platform::speech_provider::RenderBlock& render, std::uint64_t& sentSamples);
  void sendAudio(const float* samples, std::size_t count);

  std::istream& in_;
  std::ostream& out_;
  platform::speech_provider::SpeechSynthesisProviderAudioUnit& unit_;
  SessionOptions options_;
  std::mutex outMutex_;
  std::string voiceName_;
  std::string language_;
  // Which of voice name and language changed last from one message's settings
  // to the next (whichever client sent them); the newer wins. Changed
  // together, the voice named speaks.
  enum class Newer { voice, language, both };
  Newer newer_ = Newer::voice;
  // Warnings given so far: each of a language and its stand-in, or of a voice
  // and language at odds, is said once. At most kWarnedMax are kept; a full
  // set is emptied, so a client cycling through more repeats each once a round.
  static constexpr std::size_t kWarnedMax = 256;
  std::unordered_set<std::string> warned_;
  // Whether a message was refused for want of voices since the unit last
  // listed some: a client sends a message for every key, and the log says it
  // once (the unit says what is missing).
  bool isNoVoiceSaid_ = false;
  VoiceSettings settings_;
  double sampleRateHz_ = 24000;
  std::thread render_;
  // Held while the render thread hands the unit a request and while a stop
  // cancels: a stop never falls between the two and misses the request.
  std::mutex requestMutex_;
  std::atomic<Ending> ending_{Ending::end};
  std::atomic<bool> isPauseRequested_{false};
};

// 16-bit samples of the float signal, saturated, NaN as 0.
void toPcm16(const float* samples, std::size_t count, std::int16_t* out);

}  // namespace speechd_module
