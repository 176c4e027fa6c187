#pragma once
// What the user's speech-dispatcher server says in its own files, read for
// the reasons it gives nobody else: why it refused to start (libspeechd passes
// on only what the server printed, which is often nothing) and why it did not
// play a message. The server starts its log afresh each time it starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmur_app::speechd_log {

// The user's server's log and pid file under $XDG_RUNTIME_DIR/speech-dispatcher;
// nullopt without an absolute XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> logFile();
std::optional<std::filesystem::path> pidFile();

// Why the server refused to start, from its log (or what it printed): its
// last error, with the last module or sound-device failure before it in
// brackets, cut to two lines of the window: "No speech output modules were
// loaded (the sound device could not be opened: Couldn't open pulse
// plugin)". "" when the text names no error.
std::string startFailure(std::string_view text);
// Why the server refused to start, given what it printed (libspeechd's
// "stating this as a reason:" text) and its log when that was written by
// this start: the log's reason, else the printed one, else the last line it
// printed; "" when there is none.
std::string refusalReason(std::string_view printed, std::optional<std::string_view> freshLog);
// Why the server could not play ("the sound device could not be opened:
// Couldn't open pulse plugin"); nullopt when the text names no such failure.
std::optional<std::string> playFailure(std::string_view text);

// The file's size now (0 when it cannot be read): where what is written from
// now on starts.
std::uintmax_t endOffset(const std::filesystem::path& file);
// What the file holds from offset on, at most its last 64 KiB; all of it when
// it is shorter than offset (the server started afresh since).
std::string readFrom(const std::filesystem::path& file, std::uintmax_t offset);
// Whether the file was last written at since or later.
bool writtenSince(const std::filesystem::path& file, std::chrono::system_clock::time_point since);

}  // namespace velmur_app::speechd_log
