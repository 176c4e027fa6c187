#include "velmur_app/speechd_synthesizer.hpp"

#include <libspeechd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace velmur_app {
namespace {

namespace fs = std::filesystem;

const platform::log::Logger& logger() {
  static const platform::log::Logger log("com.tarvo.velmurmac", "app");
  return log;
}

// The callbacks carry no user data: the synthesizer is found by its client id.
std::mutex registryMutex;
std::map<std::size_t, SpeechDispatcherSynthesizer*>& registry() {
  static std::map<std::size_t, SpeechDispatcherSynthesizer*> map;
  return map;
}

// The user's server, when its pid file names a live speech-dispatcher of ours:
// a stale file must not make us signal some other process.
std::optional<pid_t> serverPid() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  std::ifstream in(fs::path(runtime) / "speech-dispatcher" / "pid" / "speech-dispatcher.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc / "exe", ec).filename() != "speech-dispatcher" || ec) return std::nullopt;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// libspeechd's reason, as a clause: its message ends in a colon and blanks
// when the server gave none.
SpeechServiceError unreachable(std::string cause) {
  while (!cause.empty() && std::string_view(" \t\n:.,").find(cause.back()) != std::string_view::npos) {
    cause.pop_back();
  }
  if (cause.empty()) cause = "speech-dispatcher gave no reason";
  std::string remedy =
      "Make sure speech-dispatcher is installed and a sound server is running "
      "(pulseaudio --start --exit-idle-time=-1), then try again.";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    remedy += fmt::format(" Its own log, {}, says more.",
                          (fs::path(runtime) / "speech-dispatcher" / "log" / "speech-dispatcher.log").string());
  }
  return {std::move(cause), std::move(remedy)};
}

}  // namespace

SpeechDispatcherSynthesizer::SpeechDispatcherSynthesizer(std::string module) : module_(std::move(module)) {}

SpeechDispatcherSynthesizer::~SpeechDispatcherSynthesizer() {
  std::lock_guard lock(connectionMutex_);
  closeConnection();
}

std::vector<std::shared_ptr<Utterance>> SpeechDispatcherSynthesizer::closeConnection() {
  if (connection_ == nullptr) return {};
  {
    std::lock_guard registryLock(registryMutex);
    registry().erase(std::size_t(clientId_));
  }
  // Joins the library's event thread: no callback comes after this.
  spd_close(static_cast<SPDConnection*>(connection_));
  connection_ = nullptr;
  clientId_ = -1;
  // Message ids name messages of that connection's server only.
  std::vector<std::shared_ptr<Utterance>> waiting;
  std::lock_guard messagesLock(messagesMutex_);
  for (auto& [id, utterance] : messages_) waiting.push_back(std::move(utterance));
  messages_.clear();
  early_.clear();
  return waiting;
}

std::string SpeechDispatcherSynthesizer::voiceIdentifier(std::string_view module, std::string_view name) {
  if (name.starts_with(kProviderNamePrefix)) name.remove_prefix(kProviderNamePrefix.size());
  return "speech-dispatcher/" + std::string(module) + "/" + voice_catalog::VoiceDefinition{std::string(name), ""}.id();
}

std::expected<void*, SpeechServiceError> SpeechDispatcherSynthesizer::connection() {
  if (connection_ != nullptr) return connection_;
  char* error = nullptr;
  SPDConnection* c = spd_open2("velmur-for-mac", "test-voice", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
  if (c == nullptr) {
    std::string cause = error != nullptr ? error : "";
    std::free(error);
    return std::unexpected(unreachable(std::move(cause)));
  }
  connection_ = c;
  clientId_ = spd_get_client_id(c);
  {
    std::lock_guard registryLock(registryMutex);
    registry()[std::size_t(clientId_)] = this;
  }
  c->callback_end = [](std::size_t m, std::size_t cl, SPDNotificationType t) { onEvent(m, cl, int(t)); };
  c->callback_cancel = c->callback_end;
  spd_set_notification_on(c, SPD_END);
  spd_set_notification_on(c, SPD_CANCEL);
  return c;
}

void SpeechDispatcherSynthesizer::onEvent(std::size_t messageId, std::size_t clientId, int type) {
  std::lock_guard registryLock(registryMutex);
  const auto it = registry().find(clientId);
  if (it == registry().end()) return;
  it->second->ended(int(messageId), type == SPD_EVENT_END ? Ending::finished : Ending::cancelled);
}

void SpeechDispatcherSynthesizer::ended(int messageId, Ending ending) {
  std::shared_ptr<Utterance> utterance;
  {
    std::lock_guard lock(messagesMutex_);
    const auto it = messages_.find(messageId);
    if (it == messages_.end()) {
      early_[messageId] = ending;
      return;
    }
    utterance = std::move(it->second);
    messages_.erase(it);
  }
  if (delegate() == nullptr) return;
  if (ending == Ending::finished) {
    delegate()->didFinish(std::move(utterance));
  } else {
    delegate()->didCancel(std::move(utterance));
  }
}

std::expected<std::vector<SystemVoice>, SpeechServiceError> SpeechDispatcherSynthesizer::availableVoices() {
  std::vector<std::shared_ptr<Utterance>> orphans;
  std::expected<std::vector<SystemVoice>, SpeechServiceError> out;
  {
    std::lock_guard lock(connectionMutex_);
    // A live server takes any module name; a refusal means its end of the
    // connection is gone (the server was stopped or killed). A fresh
    // connection refusing as well lists no voices.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto c = connection();
      if (!c) {
        out = std::unexpected(std::move(c.error()));
        break;
      }
      auto* spd = static_cast<SPDConnection*>(*c);
      if (spd_set_output_module(spd, module_.c_str()) != 0) {
        if (attempt == 0) orphans = closeConnection();
        continue;
      }
      if (SPDVoice** voices = spd_list_synthesis_voices(spd)) {
        for (SPDVoice** v = voices; *v != nullptr; ++v) {
          const std::string name = (*v)->name ? (*v)->name : "";
          out->push_back({voiceIdentifier(module_, name), name, (*v)->language ? (*v)->language : ""});
        }
        free_spd_voices(voices);
      }
      break;
    }
  }
  // They were speaking on the server that went away: they end there.
  for (auto& utterance : orphans) {
    if (delegate() != nullptr) delegate()->didCancel(std::move(utterance));
  }
  return out;
}

void SpeechDispatcherSynthesizer::speak(std::shared_ptr<Utterance> utterance) {
  int id = -1;
  {
    std::lock_guard lock(connectionMutex_);
    const auto opened = connection();
    auto* c = opened ? static_cast<SPDConnection*>(*opened) : nullptr;
    if (c != nullptr && spd_set_output_module(c, module_.c_str()) == 0 &&
        spd_set_synthesis_voice(c, utterance->voice().name.c_str()) == 0) {
      id = spd_say(c, SPD_TEXT, utterance->text().c_str());
    }
  }
  std::optional<Ending> early;
  if (id >= 0) {
    std::lock_guard lock(messagesMutex_);
    if (auto it = early_.find(id); it != early_.end()) {
      early = it->second;
      early_.erase(it);
    } else {
      messages_[id] = utterance;
    }
  }
  if (delegate() == nullptr) return;
  if (id < 0) {
    logger().error("the speech service refused the test text");
    delegate()->didCancel(std::move(utterance));
  } else if (early == Ending::finished) {
    delegate()->didFinish(std::move(utterance));
  } else if (early == Ending::cancelled) {
    delegate()->didCancel(std::move(utterance));
  }
}

void SpeechDispatcherSynthesizer::stopSpeaking() {
  std::lock_guard lock(connectionMutex_);
  if (connection_ != nullptr) spd_cancel(static_cast<SPDConnection*>(connection_));
}

void SpeechDispatcherSynthesizer::updateSpeechVoices() {
  // A server that is not running reads the voices afresh when it starts.
  if (const auto pid = serverPid()) {
    if (::kill(*pid, SIGHUP) != 0) logger().error("cannot ask the speech service to reload its modules");
  }
}

}  // namespace velmur_app
