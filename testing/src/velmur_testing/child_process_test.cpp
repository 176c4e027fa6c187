/*
 * Runs real programs from PATH (true, false, sh, sleep) to check ChildProcess: shell-style
 * statuses, an error that names a missing program, a replaced environment with each stream in its
 * own file, stopping and reaping on release, and the step up from SIGTERM to SIGKILL.
 */
#include "velmur_testing/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a missing file reads as "".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last case has the shell send SIGTERM (15) to itself, so it reads 128 + 15 = 143.
TEST(ChildProcess, RunReportsTheExitStatusAsAShellDoes) {
  struct Case {
    std::vector<std::string> argv;
    int want;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const auto status = run_child(c.argv);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.want);
  }
}

TEST(ChildProcess, AMissingProgramIsAnErrorNamingIt) {
  EXPECT_FALSE(find_program("velmur-no-such-program"));
  EXPECT_TRUE(find_program("sh"));
  const auto status = run_child({"velmur-no-such-program"});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("\"velmur-no-such-program\""), std::string::npos) << status.error();
}

TEST(ChildProcess, GetsTheGivenEnvironmentAndWritesEachStreamToItsFile) {
  TempDir dir("velmur-child-test");
  // ${HOME-unset} expands to "unset" only when HOME is not set at all, which shows the environment
  // was replaced rather than extended.
  const auto status = run_child({"sh", "-c", "echo \"$GREETING\"; echo \"${HOME-unset}\" >&2"},
                                {.environment = std::vector<std::string>{"GREETING=hello"},
                                 .stdout_path = dir / "out",
                                 .stderr_path = dir / "err"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read(dir / "out"), "hello\n");
  EXPECT_EQ(read(dir / "err"), "unset\n");  // only the given entries: no HOME of ours
}

TEST(ChildProcess, IsStoppedAndReapedWhenReleased) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start({"sleep", "1000"});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // Nothing is returned while sleep runs. Leaving the block runs the destructor, which sends
    // SIGTERM and reaps.
    EXPECT_FALSE(child->poll());
  }
  // Reaped: the id names no process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // kill with signal 0 only checks the id, so ESRCH means the child is gone.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, StopKillsAChildThatIgnoresTerm) {
  // SIG_IGN survives exec: sleep ignores SIGTERM too.
  auto child = ChildProcess::start({"sh", "-c", "trap '' TERM; echo ready; exec sleep 1000"}, {.is_stdout_piped = true});
  ASSERT_TRUE(child) << child.error();
  // Waiting for "ready" ensures the trap is set before stop sends SIGTERM. Otherwise the shell
  // could die of TERM and read 143.
  ASSERT_EQ(child->read_line(), "ready");
  // The 50 ms grace runs out, so SIGKILL (9) ends it: 137.
  EXPECT_EQ(child->stop(50ms), 128 + SIGKILL);
  EXPECT_EQ(child->read_line(), std::nullopt);  // its output ended with it
}

}  // namespace
}  // namespace velmur::testing
