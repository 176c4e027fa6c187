#include "tensor/weight_writer.hpp"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "velmur_testing/killed_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace tensor {
namespace {

namespace fs = std::filesystem;

// A write removes the part file a killed writer of the same target left
// (a SIGKILL mid-write leaves megabytes that nothing else removes), and
// nothing else: not a live writer's part, not other targets' parts, not
// look-alikes of the user's.
TEST(WeightWriter, AWriteRemovesOnlyThePartsKilledWritersOfTheSameTargetLeft) {
  const velmur::testing::TempDir dir("weight-writer-test");
  const fs::path outside = dir.write("outside/precious", "keep");
  const base::NameForm form{"model.safetensors.part-", ""};
  const fs::path killed = dir.write("model.safetensors.part-99999-0123456789abcdef", "half a model");
  auto live = base::ClaimedFile::create(dir.path(), form, O_WRONLY, 0666);
  ASSERT_TRUE(live);
  const fs::path link = dir / "model.safetensors.part-99998-0123456789abcdef";
  fs::create_symlink(outside, link);
  const std::vector<fs::path> kept = {
      live->path(),
      link,
      dir.write("model.safetensors.part-4242", "user's"),
      dir.write("voice.safetensors.part-99999-0123456789abcdef", "another target's"),
  };

  SafetensorsWriter w;
  ASSERT_TRUE(w.add("x", Tensor::from_vec(std::vector<float>{1.0f, 2.0f}, Shape{2}).value()));
  ASSERT_TRUE(w.write(dir / "model.safetensors")) << "write";
  EXPECT_TRUE(fs::is_regular_file(dir / "model.safetensors"));
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(outside));
  // Its own part file went into place: only the planted ones are left.
  size_t parts = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) parts += form.matches(e.path().filename().string());
  EXPECT_EQ(parts, 2u);  // the live writer's and the link
}

// The part files of `target` in its folder.
std::vector<std::string> parts_of(const fs::path& target) {
  const auto form = base::NameForm::beside(target, "", ".part-", "");
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (form.matches(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

SafetensorsWriter some_weights() {
  SafetensorsWriter w;
  EXPECT_TRUE(w.add("x", Tensor::from_vec(std::vector<float>(4096, 0.5f), Shape{4096}).value()));
  return w;
}

// Kills a writer of `target` in mid-write, as SIGKILL would; it started
// `program` first when one is given.
auto kill_a_writer_of(const fs::path& target, const std::vector<std::string>& program = {}) {
  return velmur::testing::kill_in_mid_write(1024, program, [&] { (void)some_weights().write(target); });
}

// A program started while the weights are written (by another thread of the
// process) must not inherit the part file: it would hold the lock after the
// writer died, and the part would never be swept.
TEST(WeightWriter, AProgramStartedDuringTheWriteKeepsNoHoldOnThePart) {
  const velmur::testing::TempDir dir("weight-writer-test");
  const fs::path target = dir / "model.safetensors";
  const auto program = kill_a_writer_of(target, {"sleep", "3600"});
  ASSERT_TRUE(program) << program.error();
  ASSERT_EQ(parts_of(target).size(), 1u);
  ASSERT_TRUE(some_weights().write(target));
  EXPECT_TRUE(parts_of(target).empty());
}

// Any name the file system takes is a target, up to its longest; the next
// write of it sweeps its killed writer's part and leaves another target's.
TEST(WeightWriter, WritesTargetsOfTheLongestNamesAndSweepsTheirParts) {
  const velmur::testing::TempDir dir("weight-writer-test");
  const std::string shared(200, 'n');
  for (const std::size_t size : {240u, 255u}) {
    SCOPED_TRACE(size);
    const fs::path target = dir / (shared + std::string(size - 200 - 12, 'a') + ".safetensors");
    const fs::path other = dir / (shared + std::string(size - 200 - 12, 'b') + ".safetensors");
    ASSERT_EQ(target.filename().native().size(), size);
    for (const fs::path& p : {target, other}) {
      const auto killed = kill_a_writer_of(p);
      ASSERT_TRUE(killed) << killed.error();
    }
    ASSERT_EQ(parts_of(target).size(), 1u);
    const auto others_parts = parts_of(other);
    ASSERT_EQ(others_parts.size(), 1u);
    const auto written = some_weights().write(target);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(fs::file_size(target), some_weights().to_bytes()->size());
    EXPECT_TRUE(parts_of(target).empty());
    EXPECT_EQ(parts_of(other), others_parts);
  }
}

}  // namespace
}  // namespace tensor
