#include "velmur_app/speechd_errors.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velmur_testing/scoped_env.hpp"

namespace velmur_app::speechd_errors {
namespace {

// A server whose log says why it did not play answered (the next Refresh
// gets its list at once): ending it would cure nothing. One whose sentence
// never ended may be stuck, and gets the kill line.
TEST(SpeechdErrors, NotHeardGivesTheKillLineOnlyWhenTheServerDidNotAnswer) {
  const velmur::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  const std::string kill = "kill -KILL $(cat /run/user/4242/speech-dispatcher/pid/speech-dispatcher.pid)";
  struct Case {
    std::string name;
    std::optional<std::string> reason;
    std::string cause, remedy;
  } cases[] = {
      {"its log says why", "the sound device could not be opened: Couldn't open pulse plugin",
       "speech-dispatcher could not play it: the sound device could not be opened: Couldn't open pulse plugin",
       "The sound device failed, not speech-dispatcher, which answered: start a sound server if none runs "
       "(pulseaudio --start --exit-idle-time=-1), then try again."},
      {"it did not finish in time", std::nullopt, "speech-dispatcher did not finish the test sentence within 1.7 s",
       "Start a sound server if none runs (pulseaudio --start --exit-idle-time=-1), end the stuck speech-dispatcher "
       "with " + kill + ", then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = notHeard(c.reason, std::chrono::milliseconds(1700));
    EXPECT_EQ(error.kind, SpeechServiceError::Kind::notHeard);
    EXPECT_EQ(error.cause, c.cause);
    EXPECT_EQ(error.remedy, c.remedy);
  }
}

}  // namespace
}  // namespace velmur_app::speechd_errors
