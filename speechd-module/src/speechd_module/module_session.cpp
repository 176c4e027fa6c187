#include "speechd_module/module_session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/log.hpp"
#include "speechd_module/language_tag.hpp"

namespace speechd_module {

namespace sp = platform::speech_provider;

namespace {

const platform::log::Logger& logger() {
  static const platform::log::Logger log("com.tarvo.velmurmac", "speechd-module");
  return log;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The marks the server puts between sentences, as its resume points.
constexpr std::string_view kServerMarkPrefix = "__spd_";

// Voice list fields are tab-separated lines: keep tabs and line breaks out.
std::string field(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out.empty() ? std::string("none") : out;
}

// A setting's number; anything else leaves the old value.
void readSetting(std::string_view value, int& into) {
  int v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec == std::errc() && end == value.data() + value.size()) into = v;
}

}  // namespace

void toPcm16(const float* samples, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i];
    if (std::isnan(v)) {
      out[i] = 0;
    } else {
      out[i] = std::int16_t(std::lrint(std::clamp(v * 32767.0f, -32768.0f, 32767.0f)));
    }
  }
}

ModuleSession::ModuleSession(std::istream& in, std::ostream& out, sp::SpeechSynthesisProviderAudioUnit& unit,
                             SessionOptions options)
    : in_(in), out_(out), unit_(unit), options_(options) {
  // The render thread writes out_ under outMutex_; an input tied to it would
  // flush it from this thread, unlocked, before every read.
  if (in_.tie() == &out_) in_.tie(nullptr);
  const auto busses = unit_.outputBusses();
  if (!busses.empty() && busses.front()) sampleRateHz_ = busses.front()->format().sampleRateHz;
}

ModuleSession::~ModuleSession() { interrupt(); }

void ModuleSession::send(std::string_view lines) {
  std::lock_guard lock(outMutex_);
  out_ << lines << '\n';
  out_.flush();
}

// Reads data lines up to the lone "."; a leading ".." stands for ".".
bool ModuleSession::readBlock(std::string& data, bool isKeyValue, std::string& error) {
  std::string line;
  bool first = true;
  while (std::getline(in_, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") return true;
    if (line.starts_with("..")) line.erase(0, 1);
    if (isKeyValue && line.find('=') == std::string::npos) error = "302 ERROR BAD SYNTAX";
    if (!first) data += '\n';
    data += line;
    first = false;
  }
  return false;
}

int ModuleSession::run() {
  std::string line;
  while (std::getline(in_, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string command = line;
    std::string data, error;
    if (command == "INIT") {
      send("299-Velmur: initialized.\n299 OK LOADED SUCCESSFULLY");
    } else if (command == "AUDIO") {
      send("207 OK RECEIVING AUDIO SETTINGS");
      if (!readBlock(data, true, error)) break;
      // The audio goes back to the server as it is rendered; any other method
      // would need a device here, which the server then provides instead.
      bool isServer = false;
      for (std::size_t at = 0; at <= data.size();) {
        const auto end = std::min(data.find('\n', at), data.size());
        if (std::string_view(data).substr(at, end - at) == "audio_output_method=server") isServer = true;
        at = end + 1;
      }
      send(!error.empty() ? error : isServer ? "203 OK AUDIO INITIALIZED" : "303 ERROR INVALID PARAMETER OR VALUE");
    } else if (command == "LOGLEVEL") {
      send("207 OK RECEIVING LOGLEVEL SETTINGS");
      if (!readBlock(data, true, error)) break;
      send(error.empty() ? "203 OK LOGLEVEL SET" : error);
    } else if (command.starts_with("DEBUG")) {
      send(command.starts_with("DEBUG ON") ? "200 OK DEBUGGING ON" : "200 OK DEBUGGING OFF");
    } else if (command == "SET") {
      send("203 OK RECEIVING SETTINGS");
      if (!readBlock(data, true, error)) break;
      std::optional<std::string> voiceName, language;
      for (std::size_t at = 0; at <= data.size();) {
        const auto end = std::min(data.find('\n', at), data.size());
        const std::string_view entry = std::string_view(data).substr(at, end - at);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) {
          const auto key = entry.substr(0, eq);
          const auto value = entry.substr(eq + 1);
          if (key == "synthesis_voice") voiceName = value == "NULL" ? "" : std::string(value);
          if (key == "language") language = value == "NULL" ? "" : std::string(value);
          if (key == "rate") readSetting(value, settings_.rate);
          if (key == "pitch") readSetting(value, settings_.pitch);
          if (key == "volume") readSetting(value, settings_.volume);
        }
        at = end + 1;
      }
      // The server sends every setting with each message: a change shows
      // which of voice and language changed last, though not which client
      // changed it (messages of several clients come one after another).
      // Both at once: the voice named.
      const bool isLanguageChanged = language && *language != language_;
      if (voiceName && *voiceName != voiceName_) {
        voiceName_ = std::move(*voiceName);
        newer_ = isLanguageChanged ? Newer::both : Newer::voice;
      } else if (isLanguageChanged) {
        newer_ = Newer::language;
      }
      if (language) language_ = std::move(*language);
      send(error.empty() ? "203 OK SETTINGS RECEIVED" : error);
    } else if (command == "LIST VOICES") {
      std::string reply;
      const auto voices = unit_.speechVoices();
      if (!voices.empty()) isNoVoiceSaid_ = false;
      for (const auto& voice : voices) {
        const std::string language = voice.primaryLanguages.empty() ? "" : voice.primaryLanguages.front();
        reply += "200-" + field(voice.name) + "\t" + field(language) + "\tnone\n";
      }
      reply += "200 OK VOICE LIST SENT";
      send(reply);
    } else if (command == "SPEAK" || command == "CHAR" || command == "KEY" || command == "SOUND_ICON") {
      handleSpeak(command);
      if (!in_) break;
    } else if (command == "STOP") {
      interrupt();
    } else if (command == "PAUSE") {
      // The render thread goes on to the next server mark; the server may
      // still stop it meanwhile.
      isPauseRequested_ = true;
    } else if (command == "QUIT") {
      interrupt();
      send("210 OK QUIT");
      return 0;
    } else {
      send("300 ERROR UNKNOWN COMMAND");
    }
  }
  interrupt();
  return 0;
}

void ModuleSession::handleSpeak(std::string_view command) {
  send("202 OK RECEIVING MESSAGE");
  std::string data, error;
  if (!readBlock(data, false, error)) return;
  if (command == "SOUND_ICON") {
    interrupt();
    logger().info("No sound for the icon " + data + ": the Velmur voices have none");
    refuse();
    return;
  }
  // A character or key name is text even when it is "<".
  speak(command == "SPEAK" ? toMarkup(data) : escapedMarkup(data));
}

void ModuleSession::warnOnce(std::string message) {
  if (warned_.contains(message)) return;
  if (warned_.size() >= kWarnedMax) warned_.clear();
  logger().warning(message);
  warned_.insert(std::move(message));
}

void ModuleSession::speak(std::string markup) {
  interrupt();
  const auto voices = unit_.speechVoices();
  if (!voices.empty()) isNoVoiceSaid_ = false;
  const sp::ProviderVoice* named = nullptr;
  for (const auto& v : voices) {
    if (!voiceName_.empty() && lower(v.name) == lower(voiceName_)) {
      named = &v;
      break;
    }
  }
  const auto isCharacter = [&](const sp::ProviderVoice& v) {
    return std::find(options_.characterVoices.begin(), options_.characterVoices.end(), v.identifier) !=
           options_.characterVoices.end();
  };
  const std::string_view language = isNoLanguage(language_) ? std::string_view() : std::string_view(language_);
  // The voice that answers most of a tag: of equals, the first plain voice,
  // else the first.
  const auto bestFor = [&](std::string_view tag) {
    const sp::ProviderVoice* found = nullptr;
    std::size_t best = 0;
    for (const auto& v : voices) {
      std::size_t m = 0;
      for (const auto& own : v.primaryLanguages) m = std::max(m, languageMatch(tag, own));
      if (m > best || (m > 0 && m == best && isCharacter(*found) && !isCharacter(v))) {
        best = m;
        found = &v;
      }
    }
    return found;
  };
  // The named voice keeps a language it speaks; otherwise the best of the
  // language's voices speaks it.
  const auto speaks = [&](const sp::ProviderVoice& v) {
    return std::any_of(v.primaryLanguages.begin(), v.primaryLanguages.end(),
                       [&](const std::string& own) { return languageMatch(language, own) > 0; });
  };
  const sp::ProviderVoice* ofLanguage = named && speaks(*named) ? named : bestFor(language);
  const sp::ProviderVoice* chosen = newer_ == Newer::language ? (ofLanguage ? ofLanguage : named)
                                                              : (named ? named : ofLanguage);
  // Without a voice of the client's, the first voice stands in; when it is a
  // character voice, the plain voice that speaks its language best does (a
  // client without a language expects the catalogue's first language, said
  // plainly), else the first plain voice.
  if (!chosen && !voices.empty()) {
    chosen = &voices.front();
    if (isCharacter(*chosen)) {
      const auto* ofFirst = chosen->primaryLanguages.empty() ? nullptr : bestFor(chosen->primaryLanguages.front());
      const auto plain = std::find_if(voices.begin(), voices.end(), [&](const auto& v) { return !isCharacter(v); });
      if (ofFirst && !isCharacter(*ofFirst)) {
        chosen = ofFirst;
      } else if (plain != voices.end()) {
        chosen = &*plain;
      }
    }
  }
  if (!chosen) {
    if (!isNoVoiceSaid_) logger().error("Cannot speak the message: no Velmur voice is available");
    isNoVoiceSaid_ = true;
    refuse();
    return;
  }
  const auto described = [](const sp::ProviderVoice& v) {
    return v.primaryLanguages.empty() ? v.name : v.name + " (" + v.primaryLanguages.front() + ")";
  };
  if (!language.empty() && !ofLanguage) {
    warnOnce("no Velmur voice speaks the language " + quotedForLog(language) + ": " + described(*chosen) +
             " speaks instead, as " +
             (chosen == named               ? std::string("the voice the client chose")
              : chosen == &voices.front() ? std::string("the first voice")
                                          : "the default voice (the first, " + voices.front().name +
                                                ", is a character voice)"));
  } else if (!language.empty() && named && chosen != named) {
    // A voice named while the language is another's (Camille under the
    // server's default en-US) is an ordinary choice and speaks unremarked; a
    // voice named and not heard is worth a line. The module sees the settings
    // of one message after another, whoever sent them: it knows only which of
    // the two changed last.
    warnOnce(described(*chosen) + " speaks the language " + quotedForLog(language) + " instead of the voice " +
             described(*named) +
             ": of the two, the language changed last between messages (perhaps of different clients), and the "
             "later wins");
  }
  send("200 OK SPEAKING");
  ending_ = Ending::end;
  isPauseRequested_ = false;
  auto split = splitMarkup(markup, prosodyAttributes(settings_));
  if (!split.parseError.empty()) {
    logger().error("Speaking the message as plain text: its markup does not parse (" + split.parseError + ")");
  }
  auto segments = std::move(split.segments);
  // The first request goes out at once; the render thread hands on the rest.
  for (auto& segment : segments) {
    if (!segment.hasText) continue;
    std::lock_guard lock(requestMutex_);
    unit_.synthesizeSpeechRequest({segment.markup, *chosen});
    segment.isSubmitted = true;
    break;
  }
  render_ = std::thread([this, segments = std::move(segments), voice = *chosen]() mutable {
    renderLoop(std::move(segments), std::move(voice));
  });
}

// The server tells a client that its message is over only once the module has
// ended it: after a refusal (301) a client waiting for the end would wait
// forever. A message that cannot be spoken therefore begins and stops at once,
// which the server passes on as cancelled.
void ModuleSession::refuse() {
  send("200 OK SPEAKING\n701 BEGIN\n703 STOP");
}

void ModuleSession::interrupt() {
  if (!render_.joinable()) return;
  {
    std::lock_guard lock(requestMutex_);
    ending_ = Ending::stop;
    unit_.cancelSpeechRequest();
  }
  render_.join();
}

// Hands the unit one request per stretch between index marks and reports each
// mark once the audio before it has gone to the server, which plays the audio
// it is sent before it reads on: the mark arrives when its place is heard.
void ModuleSession::renderLoop(std::vector<MarkupSegment> segments, sp::ProviderVoice voice) {
  send("701 BEGIN");
  auto render = unit_.internalRenderBlock();
  std::uint64_t sentSamples = 0;
  for (auto& segment : segments) {
    if (segment.hasText) {
      auto outcome = Outcome::failed;
      for (int attempt = 0;; ++attempt) {
        if (!segment.isSubmitted || attempt > 0) {
          std::lock_guard lock(requestMutex_);
          if (ending_ != Ending::end) break;
          unit_.synthesizeSpeechRequest({segment.markup, voice});
        }
        outcome = renderRequest(render, sentSamples);
        if (outcome != Outcome::gaveUp || ending_ != Ending::end) break;
        if (attempt == options_.coldStartRetries) {
          logger().error("No audio arrived for the text after " + std::to_string(attempt + 1) +
                         " requests: it was not spoken");
          break;
        }
        logger().info("No audio yet, the voice may still be loading: asking again");
      }
      if (outcome == Outcome::failed) break;
    }
    if (ending_ != Ending::end) break;
    if (segment.mark) {
      send("700-" + field(*segment.mark) + "\n700 INDEX MARK");
      // The server resumes a paused message after the last of its own marks
      // it was told of: pausing anywhere else would repeat what was heard.
      if (isPauseRequested_ && segment.mark->starts_with(kServerMarkPrefix)) {
        send("704 PAUSE");
        return;
      }
    }
  }
  // A message without a server mark left ends as it would have.
  if (ending_ == Ending::stop) {
    send("703 STOP");
    return;
  }
  if (sentSamples == 0) logger().info("The message ended without audio");
  send("702 END");
}

// Pulls fixed blocks until the unit reports the request complete. The render
// call may wait for audio (two seconds of it are buffered ahead), so it runs
// here, never in a device callback; the server plays what it is sent.
ModuleSession::Outcome ModuleSession::renderRequest(sp::RenderBlock& render, std::uint64_t& sentSamples) {
  std::vector<float> block(options_.framesPerBlock);
  std::vector<float> pending;
  sp::AudioBufferList list;
  list.buffers.push_back({1, std::uint32_t(block.size() * sizeof(float)), block.data()});

  // A cold engine may take a while before the first block: report the wait.
  std::mutex mutex;
  std::condition_variable wake;
  bool hasFirstBlock = false;
  std::thread progress([&] {
    std::unique_lock lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    while (!wake.wait_for(lock, options_.progressInterval, [&] { return hasFirstBlock; })) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      logger().info("Waiting for the first audio: " + std::to_string(waited.count()) + " s");
    }
  });
  auto firstBlockDone = [&] {
    {
      std::lock_guard lock(mutex);
      if (hasFirstBlock) return;
      hasFirstBlock = true;
    }
    wake.notify_all();
  };

  bool isOk = true;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstWait{};
  const auto sentBefore = sentSamples;
  sp::AudioTimeStamp timestamp;
  for (;;) {
    sp::RenderActionFlags flags = 0;
    list.buffers.front().byteSize = std::uint32_t(block.size() * sizeof(float));
    const auto status = render(flags, timestamp, options_.framesPerBlock, 0, list);
    if (timestamp.sampleTime == 0) firstWait = std::chrono::steady_clock::now() - start;
    firstBlockDone();
    if (status != sp::kNoErr) {
      logger().error("Render failed with status " + std::to_string(status));
      isOk = false;
      break;
    }
    timestamp.sampleTime += options_.framesPerBlock;
    const bool isComplete = (flags & sp::kRenderOfflineComplete) != 0;
    // The unit pads the block after the request's end with zeros and reports
    // the audio's size: only the padding stays unsent, so the next stretch
    // follows without a gap and silence that belongs to the audio is kept.
    const std::size_t count = std::min<std::size_t>(block.size(), list.buffers.front().byteSize / sizeof(float));
    if (ending_ != Ending::end) break;
    pending.insert(pending.end(), block.begin(), block.begin() + std::ptrdiff_t(count));
    if (!pending.empty() && (isComplete || pending.size() >= options_.framesPerMessage)) {
      sendAudio(pending.data(), pending.size());
      sentSamples += pending.size();
      pending.clear();
    }
    if (isComplete) break;
  }
  firstBlockDone();
  progress.join();
  if (!isOk) return Outcome::failed;
  // Nothing after a long first wait: the unit stopped waiting for the engine,
  // which is no empty text, and the server must not just see the message end.
  if (sentSamples == sentBefore && firstWait >= options_.coldStartWait) return Outcome::gaveUp;
  return Outcome::done;
}

// 705 frames: the track's parameters, then 16-bit little-endian samples with
// '\n' and 0x7D escaped as 0x7D followed by the byte XOR 0x20.
void ModuleSession::sendAudio(const float* samples, std::size_t count) {
  std::vector<std::int16_t> pcm(count);
  toPcm16(samples, count, pcm.data());
  std::string frame = "705-bits=16\n705-num_channels=1\n705-sample_rate=" +
                      std::to_string(std::lround(sampleRateHz_)) + "\n705-num_samples=" +
                      std::to_string(count) + "\n705-big_endian=0\n705-AUDIO";
  frame += '\0';
  for (const auto s : pcm) {
    const auto u = std::uint16_t(s);
    for (const unsigned char b : {static_cast<unsigned char>(u & 0xff), static_cast<unsigned char>(u >> 8)}) {
      if (b == '\n' || b == 0x7d) {
        frame += char(0x7d);
        frame += char(b ^ 0x20);
      } else {
        frame += char(b);
      }
    }
  }
  frame += "\n705 AUDIO";
  send(frame);
}

}  // namespace speechd_module
