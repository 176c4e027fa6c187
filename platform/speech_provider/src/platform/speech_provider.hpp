#pragma once
// The provider side of the system speech service. A provider plug-in exports
// one C function returning its AudioUnitFactory; the service's host asks the
// factory for audio units, reads their voices, hands them marked-up requests,
// cancels them, and pulls their audio through the render block on a thread of
// its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::speech_provider {

// Four-character codes of an audio component, packed big-endian ('ausp').
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kAudioUnitTypeSpeechSynthesizer = fourCharCode("ausp");

struct AudioComponentDescription {
  std::uint32_t componentType = kAudioUnitTypeSpeechSynthesizer;
  std::uint32_t componentSubType = 0;
  std::uint32_t componentManufacturer = 0;
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};

// A failure a platform call reports: domain, code and a user-facing text.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  std::string localizedDescription() const { return what(); }

 private:
  std::string domain_;
  int code_;
};

// The standard format: 32-bit float samples, one buffer per channel.
struct AudioFormat {
  double sampleRateHz = 0;
  std::uint32_t channelCount = 0;
};

class AudioUnitBus {
 public:
  // Throws PlatformError when the rate is not positive or there is no channel.
  explicit AudioUnitBus(AudioFormat format);
  const AudioFormat& format() const noexcept { return format_; }

 private:
  AudioFormat format_;
};

using AudioUnitBusArray = std::vector<std::shared_ptr<AudioUnitBus>>;

struct ProviderVoice {
  std::string name;
  std::string identifier;
  std::vector<std::string> primaryLanguages;
  std::vector<std::string> supportedLanguages;
};

struct ProviderRequest {
  std::string ssmlRepresentation;
  ProviderVoice voice;
};

// Render status codes and action flags.
using OSStatus = std::int32_t;
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
using RenderActionFlags = std::uint32_t;
// Set by the unit when the request's audio has been delivered in full.
inline constexpr RenderActionFlags kRenderOfflineComplete = 0x80;

struct AudioBuffer {
  std::uint32_t channelCount = 1;
  std::uint32_t byteSize = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  std::vector<AudioBuffer> buffers;
};

struct AudioTimeStamp {
  double sampleTime = 0;
};

// Fills frameCount frames of the first buffer of outputData; may block until
// audio arrives, so it is called on a render thread, never a device callback.
using RenderBlock =
    std::function<OSStatus(RenderActionFlags& actionFlags, const AudioTimeStamp& timestamp,
                           std::uint32_t frameCount, std::int64_t outputBusNumber,
                           AudioBufferList& outputData)>;

// The base every provider audio unit derives from. Calls may come from
// several service threads; the render block from the render thread.
class SpeechSynthesisProviderAudioUnit {
 public:
  // Throws PlatformError when the description is not a speech synthesizer's.
  explicit SpeechSynthesisProviderAudioUnit(const AudioComponentDescription& description);
  virtual ~SpeechSynthesisProviderAudioUnit() = default;
  SpeechSynthesisProviderAudioUnit(const SpeechSynthesisProviderAudioUnit&) = delete;
  SpeechSynthesisProviderAudioUnit& operator=(const SpeechSynthesisProviderAudioUnit&) = delete;

  const AudioComponentDescription& componentDescription() const noexcept { return description_; }

  virtual AudioUnitBusArray outputBusses() = 0;
  virtual std::vector<ProviderVoice> speechVoices() = 0;
  virtual void setSpeechVoices(std::vector<ProviderVoice> voices) = 0;
  virtual RenderBlock internalRenderBlock() = 0;
  virtual void synthesizeSpeechRequest(const ProviderRequest& request) = 0;
  virtual void cancelSpeechRequest() = 0;

 private:
  AudioComponentDescription description_;
};

// Hands the plug-in one request of the host; nothing is expected of it.
struct ExtensionContext {};

class AudioUnitFactory {
 public:
  virtual ~AudioUnitFactory() = default;
  virtual void beginRequest(ExtensionContext& context) = 0;
  // Nothing, with *error set when the caller gave a place, when the unit
  // cannot be created.
  virtual std::unique_ptr<SpeechSynthesisProviderAudioUnit> createAudioUnit(
      const AudioComponentDescription& description, std::unique_ptr<PlatformError>* error) = 0;
};

// The one C function a provider plug-in exports: a new factory that the caller
// owns (delete it), or null.
using ExtensionEntry = AudioUnitFactory* (*)();
inline constexpr const char* kExtensionEntrySymbol = "velmur_audio_unit_factory";

}  // namespace platform::speech_provider
