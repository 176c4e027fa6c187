#pragma once
// A test double of the engine's C interface (the eight vtts_* functions), for
// tests of the code above it. It opens a fake model folder: <dir>/bundle.json
// must exist (its optional "languages" array gives the language list) and the
// voices are the stems of the *.safetensors files in <dir>/voices, sorted.
// Speaking delivers a deterministic sine in equal blocks through the callback.
// Every call is logged with its thread; settings make calls fail or pause.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vtts_fake {

struct Settings {
  std::size_t chunkCount = 3;      // blocks per vtts_speak
  std::size_t chunkSamples = 480;  // samples per block
  double firstAudioMs = 12.5;      // reported in the stats
  double totalMs = 100.0;          // reported in the stats; 0 is allowed
  // Non-empty: vtts_speak fails with this message after the first block.
  std::string speakError;
  // Non-empty: vtts_set_voice of a known voice fails with this message.
  std::string setVoiceError;
  // Runs before each block of vtts_speak is made, with its number from 0.
  std::function<void(std::size_t chunk)> beforeChunk;
  // Runs at the entry of every function, on the calling thread, with the
  // call's log entry (see Call); may block or trigger things.
  std::function<void(std::string_view entry)> onCall;
};

// One logged call: "new <dir>", "free", "voices", "languages",
// "set_voice <name>", "set_language <code>", "speak <text>", "last_error".
struct Call {
  std::string entry;
  std::thread::id thread;
};

// Replaces the settings and clears the log.
void reset(Settings settings = {});
std::vector<Call> calls();
// The entries only, in call order.
std::vector<std::string> entries();
// Blocks until an entry equal to entry has been logged.
void waitForCall(std::string_view entry);

// Blocks until every handle opened has been freed (engines are freed
// asynchronously: a test waits here so that no late call reaches the next
// test's log).
void waitUntilAllFreed();

// The frames reported by the last vtts_speak that succeeded (blocks handed to
// the callback, a refused one included).
std::uint32_t lastSpeakFrames();

// The value of sample number index of the fake voice (a 220 Hz sine).
float sampleAt(std::uint64_t index);

// Writes a fake model folder at dir: bundle.json (with "languages" unless
// empty) and one empty voice file per name.
void writeModelFolder(const std::filesystem::path& dir, const std::vector<std::string>& voices,
                      const std::vector<std::string>& languages);

}  // namespace vtts_fake
