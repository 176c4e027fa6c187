#pragma once
// The system speech synthesizer as the settings application uses it: the
// voices installed in the system's speech service, one utterance at a time,
// an immediate stop, and a request that the service re-read a provider's
// voices. Finish and cancel come back through the delegate, on any thread.
// A synthesizer that talks to another process answers a window's requests
// later, from a thread of its own, so that no window waits for the service.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmur_app {

struct SystemVoice {
  // Unique in the system; for a provider's voice it ends with the identifier
  // the provider registered the voice under.
  std::string identifier;
  std::string name;
  std::string language;

  friend bool operator==(const SystemVoice&, const SystemVoice&) = default;
};

// A text to speak with one voice. Callbacks hand back the object that was
// spoken: callers compare utterances by identity.
class Utterance {
 public:
  Utterance(std::string text, SystemVoice voice) : text_(std::move(text)), voice_(std::move(voice)) {}
  const std::string& text() const noexcept { return text_; }
  const SystemVoice& voice() const noexcept { return voice_; }

 private:
  std::string text_;
  SystemVoice voice_;
};

// Why the system's speech service cannot speak now.
struct SpeechServiceError {
  enum class Kind {
    unreachable,    // it could not be reached or started
    notAnswering,   // it took a request and did not answer in time: it is stuck
    noSoundServer,  // it would speak, but no sound server would play it
    notHeard,       // it took a text and never played it
  };
  std::string cause;   // what failed, in the service's own words where it has some
  std::string remedy;  // what the user can do about it: a sentence
  Kind kind = Kind::unreachable;
};

using SystemVoices = std::expected<std::vector<SystemVoice>, SpeechServiceError>;

class SpeechSynthesizerDelegate {
 public:
  virtual ~SpeechSynthesizerDelegate() = default;
  // The utterance was spoken to its end.
  virtual void didFinish(std::shared_ptr<Utterance> utterance) = 0;
  // The utterance was stopped before its end.
  virtual void didCancel(std::shared_ptr<Utterance> utterance) = 0;
  // The utterance was not heard, for the reason given; a delegate that needs
  // no reason takes it as cancelled.
  virtual void didFail(std::shared_ptr<Utterance> utterance, SpeechServiceError why) {
    (void)why;
    didCancel(std::move(utterance));
  }
};

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;

  // Set before the first speak; the delegate outlives the synthesizer.
  void setDelegate(SpeechSynthesizerDelegate* delegate) noexcept { delegate_ = delegate; }

  // The voices the system offers now, in the system's order; the error when
  // its speech service cannot be reached or started. Waits for the service:
  // never on a window's thread.
  virtual SystemVoices availableVoices() = 0;
  // The same voices; none when the service cannot be reached.
  std::vector<SystemVoice> speechVoices() { return availableVoices().value_or(std::vector<SystemVoice>{}); }
  // The same answer for a thread that must not wait: done runs once, on any
  // thread, and before this returns when the answer needs no waiting (here:
  // always).
  virtual void requestVoices(std::move_only_function<void(SystemVoices)> done) { done(availableVoices()); }
  // Whether what the service speaks would be heard: done gets why not (a
  // sound server that does not answer), or nothing. The same threads as
  // requestVoices; here the answer is that it would.
  virtual void checkSoundServer(std::move_only_function<void(std::optional<SpeechServiceError>)> done) {
    done(std::nullopt);
  }
  // Queues the utterance behind any still speaking.
  virtual void speak(std::shared_ptr<Utterance> utterance) = 0;
  // Stops the current utterance at once and drops the queued ones; each gets
  // its cancel callback.
  virtual void stopSpeaking() = 0;
  // Asks the system to read the provider's voice list again.
  virtual void updateSpeechVoices() = 0;

 protected:
  SpeechSynthesizerDelegate* delegate() const noexcept { return delegate_; }

 private:
  SpeechSynthesizerDelegate* delegate_ = nullptr;
};

}  // namespace velmur_app
