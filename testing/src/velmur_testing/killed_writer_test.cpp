/*
 * Tests kill_in_mid_write by reading the orphaned program's open descriptors from /proc and the
 * size of the file the writer was filling. It then checks the error for a write that never reaches
 * the limit.
 */
#include "velmur_testing/killed_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

// The files the process `pid` has open, by the paths they were opened at.
std::vector<fs::path> open_files(pid_t pid) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Errors stay in ec rather than being thrown, so a process already gone yields an empty list.
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) out.push_back(target);
  }
  return out;
}

TEST(KilledWriter, TheProgramKeepsWhatAnExecKeepsAndTheWriterLeavesItsFile) {
  TempDir dir("velmur-killed-writer-test");
  const fs::path kept = dir / "kept", closed = dir / "closed";
  auto program = kill_in_mid_write(100, {"sleep", "3600"}, [&] {
    const int a = ::open(kept.c_str(), O_WRONLY | O_CREAT, 0600);
    const int b = ::open(closed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string bytes(1000, 'x');
    (void)!::write(b, bytes.data(), 50);
    (void)!::write(a, bytes.data(), bytes.size());
    (void)!::write(a, bytes.data(), bytes.size());  // past the limit: the end
  });
  ASSERT_TRUE(program) << program.error();
  const auto files = open_files(program->pid());
  EXPECT_NE(std::ranges::find(files, kept), files.end());
  EXPECT_EQ(std::ranges::find(files, closed), files.end());
  // The first 1000-byte write stops short at 100 bytes. The second one meets the limit and ends
  // the writer, so kept holds exactly 100 bytes.
  EXPECT_EQ(fs::file_size(kept), 100u);  // cut at the limit, left as it was

  auto quiet = kill_in_mid_write(100, {}, [] {});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "the write ended without passing the 100 bytes limit");
}

}  // namespace
}  // namespace velmur::testing
