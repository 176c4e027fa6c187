/*
 * Checks how the option string joins a caller's existing value, and that only files whose names
 * start with "tsan." are gathered.
 */
#include "velmur_testing/sanitizer_log.hpp"

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

TEST(SanitizerLog, ChildReportsGoToTheFolderAndAreFoundThere) {
  TempDir dir;
  EXPECT_EQ(tsan_options_logging_to(dir.path(), ""), "log_path=" + (dir / "tsan").string());
  EXPECT_EQ(tsan_options_logging_to(dir.path(), "halt_on_error=1"),
            "halt_on_error=1 log_path=" + (dir / "tsan").string());

  EXPECT_TRUE(tsan_reports(dir / "missing").empty());
  dir.write("tsan.4242", "WARNING: ThreadSanitizer: data race");
  // A file that only mentions "tsan." in its text, or an empty file with another name, must not
  // count: the name alone decides.
  dir.write("daemon.err", "tsan. is no report here");
  dir.write("velmur.log", "");
  const auto reports = tsan_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file, dir / "tsan.4242");
  EXPECT_EQ(reports[0].text, "WARNING: ThreadSanitizer: data race");
}

}  // namespace
}  // namespace velmur::testing
