#include "tensor/weight_writer.hpp"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/abandoned.hpp"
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

}  // namespace
}  // namespace tensor
