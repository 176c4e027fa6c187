/*
 * Turns what went wrong with speech-dispatcher into SpeechServiceError values, each a cause, a
 * remedy the user can act on and, for all but unreachable, a kind. Remedies that end a stuck
 * server embed a kill line built from speechd_log's pid file path, quoted as one shell word, and
 * some append a pointer to the server's log when its path is known. unreachable rewrites
 * libspeechd's message when it carries the refusal marker, preferring the reason in a log written
 * since the server was started, and then trims the result into a clause.
 */
#include "velmur_app/speechd_errors.hpp"

#include <string_view>

#include <fmt/format.h>

#include "velmur_app/speechd_log.hpp"

namespace velmur_app::speechd_errors {
namespace {

using Kind = SpeechServiceError::Kind;

constexpr std::string_view kSoundServerStart = "pulseaudio --start --exit-idle-time=-1";
constexpr std::string_view kRefusedToStart = "refused to start with error code, stating this as a reason:";

// {:g} drops trailing zeros, so 1700 ms gives "1.7 s" and 3000 ms gives "3 s".
std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g} s", double(d.count()) / 1000.0); }

// A path as one shell word, for a command the user copies.
std::string shellWord(const std::string& s) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+=:@%,";
  // A string made only of these characters goes out as is; anything else, the empty string
  // included, is wrapped in single quotes, with each quote inside written as '\'' (close, escaped
  // quote, reopen), so "a'b c" becomes 'a'\''b c'.
  if (!s.empty() && s.find_first_not_of(kPlain) == std::string::npos) return s;
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The README's cure for a stuck server.
std::string killCommand() {
  const auto pid = speechd_log::pidFile();
  // Without an absolute XDG_RUNTIME_DIR the path is left unquoted with the variable in it, for the
  // user's shell to expand when the command is pasted.
  return "kill -KILL $(cat " +
         (pid ? shellWord(pid->string()) : std::string("$XDG_RUNTIME_DIR/speech-dispatcher/pid/speech-dispatcher.pid")) +
         ")";
}

std::string logHint() {
  const auto log = speechd_log::logFile();
  // Empty when XDG_RUNTIME_DIR gives no log path, so the remedy then ends at its own last
  // sentence.
  return log ? fmt::format(" Its own log, {}, says more.", log->string()) : std::string();
}

}  // namespace

SpeechServiceError notAnswering(std::chrono::milliseconds limit) {
  return {fmt::format("speech-dispatcher did not reply within {}", seconds(limit)),
          fmt::format("It is stuck, as it gets once it could not play (without a sound server, say): end it with {}, "
                      "then try again, which starts a fresh one.",
                      killCommand()),
          Kind::notAnswering};
}

SpeechServiceError notHeard(const std::optional<std::string>& reason, std::chrono::milliseconds waited) {
  // Its log saying why means it answered: the sound device is at fault, and
  // a server that answers needs no ending.
  if (reason) {
    return {"speech-dispatcher could not play it: " + *reason,
            fmt::format("The sound device failed, not speech-dispatcher, which answered: start a sound server if "
                        "none runs ({}), then try again.",
                        kSoundServerStart),
            Kind::notHeard};
  }
  return {fmt::format("speech-dispatcher did not finish the test sentence within {}", seconds(waited)),
          fmt::format("Start a sound server if none runs ({}), end the stuck speech-dispatcher with {}, then try "
                      "again.",
                      kSoundServerStart, killCommand()),
          Kind::notHeard};
}

SpeechServiceError refused() {
  return {"speech-dispatcher refused the test sentence", "Refresh Voices, then try again." + logHint(),
          Kind::notHeard};
}

SpeechServiceError noSoundServer(const std::string& problem) {
  return {"PulseAudio says: " + problem, fmt::format("Start one ({}), then try again.", kSoundServerStart),
          Kind::noSoundServer};
}

// libspeechd's reason, as a clause. When the server it started refused, the
// reason is the server's own (libspeechd passes on only what it printed,
// which is often nothing; its log has it).
SpeechServiceError unreachable(std::string cause, std::optional<std::chrono::system_clock::time_point> startedAt) {
  if (const auto at = cause.find(kRefusedToStart); at != std::string::npos) {
    std::optional<std::string> freshLog;
    // The log is read from its start only when it was written since startedAt, since the server
    // starts its log afresh each time it starts; an older log, or no startedAt, could give a stale
    // reason, so refusalReason then has only the printed text.
    if (const auto log = speechd_log::logFile(); log && startedAt && speechd_log::writtenSince(*log, *startedAt)) {
      freshLog = speechd_log::readFrom(*log, 0);
    }
    const auto reason =
        speechd_log::refusalReason(std::string_view(cause).substr(at + kRefusedToStart.size()), freshLog);
    cause = "speech-dispatcher refused to start: " + (reason.empty() ? std::string("it gave no reason") : reason);
  }
  // Trailing blanks and punctuation go so the cause reads as a clause, e.g. "Connection
  // refused.\n" becomes "Connection refused"; a cause made only of such characters ends empty and
  // takes the fallback below.
  while (!cause.empty() && std::string_view(" \t\n:.,").find(cause.back()) != std::string_view::npos) {
    cause.pop_back();
  }
  if (cause.empty()) cause = "speech-dispatcher gave no reason";
  return {std::move(cause),
          "Make sure speech-dispatcher is installed and a sound server is running "
          "(pulseaudio --start --exit-idle-time=-1), then try again." +
              logHint()};
}

}  // namespace velmur_app::speechd_errors
