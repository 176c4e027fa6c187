#include "velmur_app/broken_pipes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmur_app {
namespace {

// The writing end of a pipe whose reader went: a write raises SIGPIPE on
// the thread that makes it.
int brokenPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::_Exit(3);
  ::close(fds[0]);
  return fds[1];
}

// In a process of its own, with SIGPIPE's default whatever this one
// inherited, once the handler is installed.
void protectedProcess() {
  ::signal(SIGPIPE, SIG_DFL);
  protectFromBrokenPipes();
}

// Two synthesizers' workers at once: each write fails and the process
// lives. Any other thread's write, while a worker is there, ends the process
// by SIGPIPE, as it would without the handler: a program whose reader went.
TEST(BrokenPipes, FailTheWritesOfTheThreadsThatAskedAndEndTheProcessOnAnyOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        protectedProcess();
        const int fd = brokenPipe();
        std::latch asked(2);
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 2; ++i) {
          workers.emplace_back([&] {
            brokenPipesFailOnThisThread();
            asked.arrive_and_wait();
            if (::write(fd, "x", 1) == -1 && errno == EPIPE) ++failed;
          });
        }
        for (auto& worker : workers) worker.join();
        std::_Exit(failed == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        protectedProcess();
        const int fd = brokenPipe();
        std::latch asked(1);
        std::latch written(1);
        std::thread worker([&] {
          brokenPipesFailOnThisThread();
          asked.count_down();
          written.wait();
        });
        asked.wait();
        (void)!::write(fd, "x", 1);
        written.count_down();
        worker.join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace velmur_app
