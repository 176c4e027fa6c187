/*
 * Tests that writes past the tmpfs size fail inside the body while the folder outside stays empty,
 * and that a killed body makes the call throw.
 */
#include "velmur_testing/small_tmpfs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SmallTmpfs, TheBodySeesAFileSystemThatFillsUpAndNothingOutsideSeesIt) {
  TempDir dir("velmur-small-tmpfs-test");
  const fs::path small = dir.make_dir("small");
  const auto message = run_on_small_tmpfs(small, 64 * 1024, [&] {
    std::ofstream out(small / "big", std::ios::binary);
    // 128 KiB against a 64 KiB tmpfs; the flush forces the write so the stream's state shows the
    // full disk before it is checked.
    out << std::string(128 * 1024, 'x') << std::flush;
    return std::string(out ? "all written" : "full");
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, "full");
  // The mount existed only in the child's namespace, so the folder here still holds nothing.
  EXPECT_TRUE(fs::is_empty(small));
}

// A body that crashes (as a sanitizer's report ends it) fails the test: a skip would hide it.
TEST(SmallTmpfs, ABodyThatDiesWithoutAnAnswerThrows) {
  TempDir dir("velmur-small-tmpfs-test");
  const fs::path small = dir.make_dir("small");
  // A trivial first run separates a system without namespaces (skip) from the failure tested
  // below.
  if (!run_on_small_tmpfs(small, 64 * 1024, [] { return std::string(); }))
    GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  try {
    (void)run_on_small_tmpfs(small, 64 * 1024, []() -> std::string {
      ::kill(::getpid(), SIGKILL);
      return "survived";
    });
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    // 137 is 128 plus SIGKILL's 9.
    EXPECT_THAT(e.what(), HasSubstr("status 137"));
  }
}

}  // namespace
}  // namespace velmur::testing
