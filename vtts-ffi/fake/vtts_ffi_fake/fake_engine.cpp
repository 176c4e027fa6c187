#include "vtts_ffi_fake/fake_engine.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vtts.h"

// voiceList and languageList live in the handle so that the pointers vtts_voices and
// vtts_languages return stay valid until vtts_free.
struct VttsHandle {
  std::vector<std::string> voices;
  std::string voiceList;
  std::string languageList;
  std::string voice;
  std::string language;
  std::optional<std::string> lastError;
  std::uint64_t position = 0;  // samples spoken so far: the sine continues across calls
};

namespace vtts_fake {
namespace {

// One instance shared by every handle and thread; each field is read and written under mutex.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  Settings settings;
  std::vector<Call> calls;
  // Frames of the last vtts_speak that ran to the end or was stopped by its callback; a speakError
  // return leaves it as it was.
  std::uint32_t lastSpeakFrames = 0;
  int openHandles = 0;
};

Log& state() {
  static Log instance;
  return instance;
}

Settings settings() {
  std::lock_guard lock(state().mutex);
  return state().settings;
}

// The hook is copied under the lock and called after it is released, so a hook may call back into
// the fake (calls(), entries()) without deadlocking.
void record(std::string entry) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(state().mutex);
    state().calls.push_back({entry, std::this_thread::get_id()});
    hook = state().settings.onCall;
  }
  state().changed.notify_all();
  if (hook) hook(entry);
}

// Per thread: vtts_last_error(NULL) returns the message of this thread's last failed vtts_new; a
// later success does not clear it.
thread_local std::optional<std::string> lastNewError;

// Each name ends in a NUL and one more NUL closes the list: {"a","b"} gives "a\0b\0\0", an empty
// list gives "\0".
std::string nulSeparated(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out += n;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

bool isLanguage(std::string_view code) {
  static constexpr std::string_view known[] = {"en", "fr", "de", "es", "pt", "none", "off"};
  return std::find(std::begin(known), std::end(known), code) != std::end(known);
}

}  // namespace

// openHandles is left alone, so handles still open from an earlier test still hold back
// waitUntilAllFreed.
void reset(Settings s) {
  std::lock_guard lock(state().mutex);
  state().settings = std::move(s);
  state().calls.clear();
  state().lastSpeakFrames = 0;
}

std::vector<Call> calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

std::vector<std::string> entries() {
  std::vector<std::string> out;
  for (auto& c : calls()) out.push_back(std::move(c.entry));
  return out;
}

// Returns at once if a matching entry was logged before the call; entries must match exactly.
void waitForCall(std::string_view entry) {
  std::unique_lock lock(state().mutex);
  state().changed.wait(lock, [&] {
    return std::any_of(state().calls.begin(), state().calls.end(),
                       [&](const Call& c) { return c.entry == entry; });
  });
}

void waitUntilAllFreed() {
  std::unique_lock lock(state().mutex);
  state().changed.wait(lock, [] { return state().openHandles == 0; });
}

std::uint32_t lastSpeakFrames() {
  std::lock_guard lock(state().mutex);
  return state().lastSpeakFrames;
}

// index % 24000 restarts the phase each second; 220 whole cycles fit in a second, so the wave
// stays continuous across the wrap. Sample 0 is 0 and the peak is 0.5.
float sampleAt(std::uint64_t index) {
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 *
                                           static_cast<double>(index % 24000) / 24000.0));
}

// vtts_new reads only the names of voice files, so each voice gets an empty file; "languages" is
// written only when the list has entries.
void writeModelFolder(const std::filesystem::path& dir, const std::vector<std::string>& voices,
                      const std::vector<std::string>& languages) {
  std::filesystem::create_directories(dir / "voices");
  nlohmann::json bundle = nlohmann::json::object();
  if (!languages.empty()) bundle["languages"] = languages;
  std::ofstream(dir / "bundle.json") << bundle.dump();
  for (const auto& v : voices) std::ofstream(dir / "voices" / (v + ".safetensors"));
}

}  // namespace vtts_fake

using vtts_fake::record;

extern "C" {

// "new" is logged before any check, failing or not. Checks run in order: compute unit (only 0 or
// 2), bundle.json present, language known, then bundle.json parses.
VttsHandle* vtts_new(const char* model_dir, uint32_t compute_unit, const char* language) {
  record(fmt::format("new {}", model_dir));
  auto fail = [](std::string message) {
    vtts_fake::lastNewError = std::move(message);
    return nullptr;
  };
  if (compute_unit != 0 && compute_unit != 2) {
    return fail(fmt::format("unknown compute unit {}", compute_unit));
  }
  const std::filesystem::path dir(model_dir);
  std::ifstream bundleFile(dir / "bundle.json");
  if (!bundleFile) return fail(fmt::format("no bundle.json in {}", model_dir));
  if (!vtts_fake::isLanguage(language)) return fail(fmt::format("unsupported language \"{}\"", language));

  auto handle = std::make_unique<VttsHandle>();
  std::vector<std::string> languages;
  // Bad JSON, or a "languages" that is not a list of strings, throws; the message gets the
  // "bundle.json: " prefix and unique_ptr frees the handle.
  try {
    const auto bundle = nlohmann::json::parse(bundleFile);
    if (bundle.contains("languages")) languages = bundle["languages"].get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return fail(fmt::format("bundle.json: {}", e.what()));
  }
  // A missing or unreadable voices folder sets ec and leaves the voice list empty rather than
  // failing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir / "voices", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".safetensors") handle->voices.push_back(it->path().stem().string());
  }
  // Sorting makes the default voice (the first) and the list order independent of the directory's
  // order.
  std::sort(handle->voices.begin(), handle->voices.end());
  handle->voiceList = vtts_fake::nulSeparated(handle->voices);
  handle->languageList = vtts_fake::nulSeparated(languages);
  if (!handle->voices.empty()) handle->voice = handle->voices.front();
  handle->language = language;
  {
    std::lock_guard lock(vtts_fake::state().mutex);
    ++vtts_fake::state().openHandles;
  }
  return handle.release();
}

// The handle is deleted before the count drops, and the notify wakes waitUntilAllFreed.
void vtts_free(VttsHandle* handle) {
  if (handle == nullptr) return;
  record("free");
  delete handle;
  {
    std::lock_guard lock(vtts_fake::state().mutex);
    --vtts_fake::state().openHandles;
  }
  vtts_fake::state().changed.notify_all();
}

const char* vtts_voices(VttsHandle* handle) {
  record("voices");
  return handle->voiceList.c_str();
}

const char* vtts_languages(VttsHandle* handle) {
  record("languages");
  return handle->languageList.c_str();
}

bool vtts_set_voice(VttsHandle* handle, const char* name) {
  record(fmt::format("set_voice {}", name));
  // The name is checked first; a non-empty setVoiceError from Settings then fails even a known
  // voice.
  if (std::find(handle->voices.begin(), handle->voices.end(), name) == handle->voices.end()) {
    handle->lastError = fmt::format("no voice named \"{}\"", name);
    return false;
  }
  if (auto error = vtts_fake::settings().setVoiceError; !error.empty()) {
    handle->lastError = error;
    return false;
  }
  handle->voice = name;
  return true;
}

bool vtts_set_language(VttsHandle* handle, const char* code) {
  record(fmt::format("set_language {}", code));
  if (!vtts_fake::isLanguage(code)) {
    handle->lastError = fmt::format("unsupported language \"{}\"", code);
    return false;
  }
  handle->language = code;
  return true;
}

bool vtts_speak(VttsHandle* handle, const char* text, VttsAudioCallback callback, void* user,
                VttsStats* out) {
  record(fmt::format("speak {}", text));
  const auto s = vtts_fake::settings();
  std::vector<float> block(s.chunkSamples);
  VttsStats stats{};
  for (std::size_t chunk = 0; chunk < s.chunkCount; ++chunk) {
    // speakError fires at chunk 1, after one block has been delivered, so a caller sees some audio
    // and then a failure; *out is not written. With chunkCount below 2 it never fires.
    if (chunk == 1 && !s.speakError.empty()) {
      handle->lastError = s.speakError;
      return false;
    }
    if (s.beforeChunk) s.beforeChunk(chunk);
    for (auto& v : block) v = vtts_fake::sampleAt(handle->position++);
    stats.frames += 1;
    stats.samples += block.size();
    // A block of 0 samples still gets a valid pointer.
    static const float empty = 0.0f;
    // A false from the callback stops early, yet speak still returns true and the stats count the
    // block just delivered.
    if (!callback(block.empty() ? &empty : block.data(), block.size(), user)) break;
  }
  stats.first_audio_ms = s.chunkCount > 0 ? s.firstAudioMs : 0.0;
  stats.total_ms = s.totalMs;
  *out = stats;
  {
    std::lock_guard lock(vtts_fake::state().mutex);
    vtts_fake::state().lastSpeakFrames = stats.frames;
  }
  return true;
}

const char* vtts_last_error(VttsHandle* handle) {
  record("last_error");
  // A null handle reads this thread's vtts_new error; nullptr when there is none.
  const auto& slot = handle != nullptr ? handle->lastError : vtts_fake::lastNewError;
  return slot ? slot->c_str() : nullptr;
}

}  // extern "C"
