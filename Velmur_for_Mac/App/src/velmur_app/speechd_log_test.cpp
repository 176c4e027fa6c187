/*
 * Checks speechd_log's readers against text shaped like what speech-dispatcher writes:
 * refusalReason must give a fresh log's fatal error with the last module or sound failure before
 * it, fall back to what was printed, and cut long reasons; playFailure must report a sound device
 * that failed but not a module that only declined server audio; readFrom must honour an offset
 * unless the log was rewritten shorter. Each table case runs under SCOPED_TRACE so a failure names
 * it.
 */
#include "velmur_app/speechd_log.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace velmur_app::speechd_log {
namespace {

// Written by speech-dispatcher 0.11.4 as it refused to start: with a module
// that does not exist, and with modules that could not open the sound device
// (no sound server).
constexpr std::string_view kNoModuleLog =
    "[Tue Dec 15 19:46:15 2026 : 199876] speechd: Exec of module \"/usr/lib/speech-dispatcher-modules/sd_nothing\" "
    "with config \"/etc/speech-dispatcher/modules/nothing.conf\" failed with error 2: No such file or directory\n"
    "[Tue Dec 15 19:46:15 2026 : 200171] speechd: ERROR: Bad syntax from output module nothing 1\n"
    "[Tue Dec 15 19:46:15 2026 : 200195] speechd: Error [speechd.c:672]:No speech output modules were loaded - "
    "aborting...\n";
// Two sound-device failures: the first, "Cannot open plugin server", is a module declining server
// audio, which soundDeviceFailure skips, so the later pulse plugin failure is the one bracketed;
// the bare "300 MODULE ERROR" and "." lines have no log prefix and match no marker.
constexpr std::string_view kNoSoundLog =
    "[Tue Dec 15 19:37:12 2026 : 17602] speechd:  Module dummy loaded.\n"
    "[Tue Dec 15 19:37:12 2026 : 20274] speechd:  Error: Module reported error in request from speechd (code 3xx): "
    "300-Opening sound device failed. Reason: Cannot open plugin server. error: file not found. \n"
    "300 MODULE ERROR\n"
    ".\n"
    "[Tue Dec 15 19:37:12 2026 : 27314] speechd:  Error: Module reported error in request from speechd (code 3xx): "
    "300-Opening sound device failed. Reason: Couldn't open pulse plugin. \n"
    "300 MODULE ERROR\n"
    ".\n"
    "[Tue Dec 15 19:37:12 2026 : 27329] speechd: ERROR: Can't initialize audio in output module, see reason above.\n"
    "[Tue Dec 15 19:37:12 2026 : 27403] speechd: Error [speechd.c:672]:No speech output modules were loaded - "
    "aborting...\n";

TEST(SpeechdLog, GivesTheServersReasonForRefusingToStartInTwoLines) {
  // 300 bytes is past kReasonBytesMax (160): cut keeps 160 - 3 = 157 bytes and appends "...", and
  // since every byte is ASCII it never steps back over a UTF-8 continuation byte.
  const std::string kLong(300, 'x');
  struct Case {
    std::string name;
    std::string printed;
    std::optional<std::string> freshLog;
    std::string want;
  } cases[] = {
      {"a module that does not exist", "", std::string(kNoModuleLog),
       "No speech output modules were loaded (module sd_nothing could not be started: No such file or directory)"},
      {"no sound device: the last reason before it gave up", "", std::string(kNoSoundLog),
       "No speech output modules were loaded (the sound device could not be opened: Couldn't open pulse plugin)"},
      {"the log wins over what it printed", "[Tue Dec 15 19:37:06 2026 : 418435] speechd:  Module nothing loaded.\n",
       std::string(kNoModuleLog),
       "No speech output modules were loaded (module sd_nothing could not be started: No such file or directory)"},
      {"printed, no log of this start", "Autospawn requested but disabled in configuration\n", std::nullopt,
       "Autospawn requested but disabled in configuration"},
      {"printed log lines: the last", "[Tue Dec 15 19:37:06 2026 : 1] speechd:  Configuration has been read\n"
       "[Tue Dec 15 19:37:06 2026 : 2] speechd: ERROR: Bad syntax from output module nothing 1\n\n",
       std::nullopt, "ERROR: Bad syntax from output module nothing 1"},
      {"nothing printed, no log", "", std::nullopt, ""},
      {"a log without an error", "", std::string("[Tue Dec 15 19:37:12 2026 : 1] speechd:  Module dummy loaded.\n"),
       ""},
      {"a long reason is cut", "", "[x] speechd: Error [speechd.c:1]:" + kLong + "\n",
       std::string(157, 'x') + "..."},
  };
  // In the printed-log-lines case no line starts with "Error [" (its "ERROR:" does not match
  // kFatalMarker), so the reason is the last non-empty printed line with its timestamp prefix
  // stripped, the blank trailing lines passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusalReason(c.printed, c.freshLog), c.want);
  }
}

TEST(SpeechdLog, SaysWhyItCouldNotPlay) {
  struct Case {
    std::string name, log;
    std::optional<std::string> want;
  } cases[] = {
      {"the server could not open the sound", "[Tue Dec 15 19:40:07 2026 : 194128] speechd: Opening audio failed: "
       "Couldn't open pulse plugin\n\n[Tue Dec 15 19:40:07 2026 : 321642] speechd:  Audio event but server audio not "
       "set up\n",
       "the sound device could not be opened: Couldn't open pulse plugin"},
      {"its module could not", std::string(kNoSoundLog),
       "the sound device could not be opened: Couldn't open pulse plugin"},
      {"nothing went wrong", "[Tue Dec 15 19:40:07 2026 : 1] speechd:  Module velmur loaded.\n", std::nullopt},
      // Logged by every reload of the modules, which may come while a message plays.
      {"a module that plays its own sound refused the server's (0.11)",
       "[Wed Dec 16 11:44:07 2026 : 692048] speechd:  Error: Module reported error in request from speechd (code "
       "3xx): 300-Opening sound device failed. Reason: Cannot open plugin server. error: file not found. \n"
       "300 MODULE ERROR\n.\n[Wed Dec 16 11:44:07 2026 : 826946] speechd:   Initialized for server audio for velmur\n",
       std::nullopt},
      {"a module that plays its own sound refused the server's (0.12)",
       "[Wed Dec 16 11:44:07 2026 : 1] speechd:  Error: Module reported error in request from speechd (code 3xx): "
       "300-Opening sound device failed. Reason: server audio is not supported.\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(playFailure(c.log), c.want);
  }
}

// offset is 7, the size of "before\n"; after the append the file holds 13 bytes and reading from 7
// gives "after\n". Rewritten as "new\n" the file has 4 bytes, fewer than the offset, so readFrom
// starts at 0 and returns it all. A missing file opens to nothing and has no size, giving "" and
// 0.
TEST(SpeechdLog, ReadsWhatWasWrittenSinceAnOffsetOrAllOfALogStartedAfresh) {
  const velmur::testing::TempDir dir("velmur-speechd-log");
  const auto log = dir.write("speech-dispatcher.log", "before\n");
  const auto offset = endOffset(log);
  std::ofstream(log, std::ios::app) << "after\n";
  EXPECT_EQ(readFrom(log, offset), "after\n");
  // The server started again and wrote a shorter log.
  dir.write("speech-dispatcher.log", "new\n");
  EXPECT_EQ(readFrom(log, offset), "new\n");
  EXPECT_EQ(readFrom(dir / "missing.log", 0), "");
  EXPECT_EQ(endOffset(dir / "missing.log"), 0u);
}

}  // namespace
}  // namespace velmur_app::speechd_log
