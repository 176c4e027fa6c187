#include "base/abandoned.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A process id that was in use and is not any more.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Abandoned, ParsePidTakesOnlyPositiveDecimalIdsThatFit) {
  struct Case {
    std::string_view in;
    std::optional<pid_t> want;
  } cases[] = {
      {"1", 1},          {"4194304", 4194304}, {"2147483647", 2147483647}, {"007", 7},
      {"", std::nullopt}, {"0", std::nullopt},  {"-5", std::nullopt},       {"+5", std::nullopt},
      {"5x", std::nullopt}, {" 5", std::nullopt}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(base::parse_pid(c.in), c.want);
  }
}

TEST(Abandoned, OnlyAProcessThatDoesNotExistIsGone) {
  EXPECT_TRUE(base::process_is_gone(ended_pid()));
  EXPECT_FALSE(base::process_is_gone(::getpid()));
  // Another user's process (EPERM for an unprivileged caller) is live.
  EXPECT_FALSE(base::process_is_gone(1));
}

// Entries named "left-<pid>" belong to that process; others are no one's.
TEST(Abandoned, RemovesOnlyTheEntriesOfGoneProcesses) {
  velmur::testing::TempDir dir;
  const pid_t ended = ended_pid();
  const fs::path gone_dir = dir.make_dir(fmt::format("left-{}", ended));
  dir.write(gone_dir.filename() / "part", "x");
  const fs::path gone_file = dir.write(fmt::format("left-{}", 2147483646), "x");  // beyond any pid_max
  const fs::path own = dir.write(fmt::format("left-{}", ::getpid()), "x");
  const fs::path live = dir.write(fmt::format("left-{}", ::getppid()), "x");
  const fs::path unrelated = dir.write(fmt::format("kept-{}", ended), "x");
  base::remove_abandoned(dir.path(), [](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with("left-")) return std::nullopt;
    return base::parse_pid(name.substr(5));
  });
  EXPECT_FALSE(fs::exists(gone_dir));
  EXPECT_FALSE(fs::exists(gone_file));
  for (const auto& kept : {own, live, unrelated}) EXPECT_TRUE(fs::exists(kept)) << kept;
  // A folder that cannot be read is no error.
  base::remove_abandoned(dir / "missing", [](std::string_view) { return std::optional<pid_t>(1); });
}

}  // namespace
