#include "velmur_app/speechd_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace velmur_app::speechd_log {
namespace {

namespace fs = std::filesystem;

// Two lines of the status area.
constexpr std::size_t kReasonBytesMax = 160;
constexpr std::uintmax_t kTailBytesMax = 64 * 1024;

// What the server says when it could not open the sound device: the text after
// the marker is the sound system's reason. Its module reports the first, the
// server itself the second.
constexpr std::string_view kSoundDeviceMarkers[] = {
    "Opening sound device failed. Reason: ",
    "Opening audio failed: ",
};
constexpr std::string_view kSoundDeviceSays = "the sound device could not be opened: ";
// What a module that plays its own sound (sd_dummy, say) answers each time the
// server loads it and offers to play for it: it looked for an audio plugin
// named "server" (speech-dispatcher 0.11) or says it has none (0.12). The
// server then has the module play for itself: no sound device failed, and any
// reload of the modules logs it again, while a message plays.
constexpr std::string_view kNoServerAudioReasons[] = {
    "Cannot open plugin server.",
    "server audio is not supported",
};
// "Exec of module "/usr/lib/speech-dispatcher-modules/sd_x" with config "..." failed with error 2: No such file or directory"
constexpr std::string_view kModuleExecMarker = "Exec of module \"";
// "Error [speechd.c:672]:No speech output modules were loaded - aborting..."
constexpr std::string_view kFatalMarker = "Error [";
constexpr std::string_view kFatalSuffixes[] = {" - aborting...", "..."};

std::optional<fs::path> runtimeFile(std::string_view relative) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return fs::path(runtime) / "speech-dispatcher" / relative;
}

std::string_view trimmed(std::string_view s, std::string_view also = "") {
  const auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || also.find(c) != std::string_view::npos; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A log line without its "[Tue Dec 15 19:37:12 2026 : 27403] speechd: " prefix.
std::string_view message(std::string_view line) {
  if (line.starts_with('[')) {
    if (const auto end = line.find("] speechd:"); end != std::string_view::npos) line.remove_prefix(end + 10);
  }
  return trimmed(line);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(message(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> soundDeviceFailure(std::string_view m) {
  for (const auto marker : kSoundDeviceMarkers) {
    if (const auto at = m.find(marker); at != std::string_view::npos) {
      const auto reason = trimmed(m.substr(at + marker.size()), ".");
      for (const auto refusal : kNoServerAudioReasons) {
        if (reason.starts_with(refusal)) return std::nullopt;
      }
      return std::string(kSoundDeviceSays) + std::string(reason);
    }
  }
  return std::nullopt;
}

std::optional<std::string> moduleFailure(std::string_view m) {
  if (auto sound = soundDeviceFailure(m)) return sound;
  if (!m.starts_with(kModuleExecMarker)) return std::nullopt;
  m.remove_prefix(kModuleExecMarker.size());
  const auto quote = m.find('"');
  const auto reason = m.rfind(": ");
  if (quote == std::string_view::npos || reason == std::string_view::npos || reason < quote) return std::nullopt;
  return "module " + fs::path(m.substr(0, quote)).filename().string() + " could not be started: " +
         std::string(trimmed(m.substr(reason + 2), "."));
}

std::optional<std::string> fatalError(std::string_view m) {
  if (!m.starts_with(kFatalMarker)) return std::nullopt;
  const auto end = m.find("]:");
  if (end == std::string_view::npos) return std::nullopt;
  m = trimmed(m.substr(end + 2));
  for (const auto suffix : kFatalSuffixes) {
    if (m.ends_with(suffix)) m.remove_suffix(suffix.size());
  }
  m = trimmed(m, ".");
  if (m.empty()) return std::nullopt;
  return std::string(m);
}

// Cut on a character boundary, marked.
std::string cut(std::string s) {
  if (s.size() <= kReasonBytesMax) return s;
  std::size_t end = kReasonBytesMax - 3;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s + "...";
}

}  // namespace

std::optional<fs::path> logFile() { return runtimeFile("log/speech-dispatcher.log"); }

std::optional<fs::path> pidFile() { return runtimeFile("pid/speech-dispatcher.pid"); }

std::string startFailure(std::string_view text) {
  std::optional<std::string> fatal, detail;
  for (const auto line : lines(text)) {
    if (auto f = fatalError(line)) {
      fatal = std::move(f);
    } else if (auto d = moduleFailure(line)) {
      // Only what went wrong before the server gave up explains it.
      detail = std::move(d);
    }
  }
  if (!fatal) return "";
  return cut(detail ? *fatal + " (" + *detail + ")" : *fatal);
}

std::string refusalReason(std::string_view printed, std::optional<std::string_view> freshLog) {
  if (freshLog) {
    if (auto reason = startFailure(*freshLog); !reason.empty()) return reason;
  }
  if (auto reason = startFailure(printed); !reason.empty()) return reason;
  const auto all = lines(printed);
  const auto last = std::find_if(all.rbegin(), all.rend(), [](std::string_view l) { return !l.empty(); });
  return last == all.rend() ? std::string() : cut(std::string(trimmed(*last, ".")));
}

std::optional<std::string> playFailure(std::string_view text) {
  std::optional<std::string> last;
  for (const auto line : lines(text)) {
    if (auto f = soundDeviceFailure(line)) last = std::move(f);
  }
  if (last) return cut(std::move(*last));
  return last;
}

std::uintmax_t endOffset(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

std::string readFrom(const fs::path& file, std::uintmax_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::uintmax_t start = offset <= size ? offset : 0;
  start = std::max(start, size > kTailBytesMax ? size - kTailBytesMax : 0);
  in.seekg(static_cast<std::streamoff>(start));
  std::string out(static_cast<std::size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

bool writtenSince(const fs::path& file, std::chrono::system_clock::time_point since) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // File systems with coarse times stamp a write just after since a little before it.
  return written + std::chrono::seconds(1) >= since;
}

}  // namespace velmur_app::speechd_log
