// velmur-prepare-voices as its user runs it: the program of the application
// bundle in the build tree, in a home of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// `velmur-prepare-voices 2>&1 | head -c1` once head went: its output goes to
// a pipe whose reader is gone. The speech service's worker survives such a
// write (SIGPIPE's handler), the program's own status line does not: it ends
// by SIGPIPE as any program would. Started with SIGPIPE ignored (no handler
// then), it ends with its outcome's status. Never by an exception nobody
// catches (an abort, 134).
TEST(PrepareVoices, EndsQuietlyWhenTheReaderOfItsOutputWent) {
  const velmur::testing::TempDir home("velmur-prepare-pipe", velmur::testing::SocketRoom{18});
  const fs::path runtime = home.make_dir("run");
  fs::permissions(runtime, fs::perms::owner_all);
  // No speech-dispatcher server listens, and none can be started.
  const velmur::testing::ScopedEnv env[] = {
      {"HOME", home.path()},
      {"XDG_DATA_HOME", home / "data"},
      {"XDG_CONFIG_HOME", home / "config"},
      {"XDG_CACHE_HOME", home / "cache"},
      {"XDG_RUNTIME_DIR", runtime},
      {"SPEECHD_ADDRESS", "unix_socket:" + (runtime / "speechd.sock").string()},
      {"SPEECHD_CMD", "/bin/false"},
  };
  struct Case {
    const char* name;
    void (*sigpipe)(int);  // the disposition the program starts with
    int want;              // a shell's status: 128 + SIGPIPE, or the outcome's (ready)
  } cases[] = {
      {"SIGPIPE at its default", SIG_DFL, 128 + SIGPIPE},
      {"SIGPIPE ignored", SIG_IGN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const base::UniqueFd output(fds[1]);
    // Passed on to the program: this process has no other thread.
    auto* const own = ::signal(SIGPIPE, c.sigpipe);
    auto program = velmur::testing::ChildProcess::start({VELMUR_PREPARE_VOICES}, {.output_fd = output.get()});
    ::signal(SIGPIPE, own);
    ASSERT_TRUE(program) << program.error();
    const auto status = program->wait_for(std::chrono::minutes(5));
    ASSERT_TRUE(status.has_value()) << "velmur-prepare-voices did not end";
    EXPECT_EQ(*status, c.want);
  }
}

}  // namespace
