#include "base/output_folder.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "velmur_testing/mount_namespace.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_testing/unreplaceable_output.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using velmur::testing::CurrentFolder;
using velmur::testing::TempDir;

// Run in a folder of the user's: what no rename may replace is refused with a
// folder inside it as the remedy; a new name and an empty folder in the
// current one are taken.
TEST(OutputFolder, RefusesWhatNoRenameMayReplaceAndTakesTheRest) {
  TempDir dir("output-folder");
  const fs::path top = dir / "top";
  fs::create_directories(top);
  const auto outputs = velmur::testing::unreplaceable_outputs(top);
  fs::create_directories(outputs.current / "empty");
  const CurrentFolder in(outputs.current);
  for (const auto& c : outputs.cases) {
    SCOPED_TRACE(c.what);
    const auto out = output_folder(c.output, "the model");
    EXPECT_EQ(out ? "taken" : out.error(), velmur::testing::refusal_of(c, "the model"));
  }
  const struct {
    fs::path output, want;
  } taken[] = {{"new", "new"},
               {"empty/", "empty"},
               {outputs.current / "empty", outputs.current / "empty"},
               {"a/b/..x", "a/b/..x"}};
  for (const auto& c : taken) {
    SCOPED_TRACE(c.output);
    const auto out = output_folder(c.output, "the model");
    EXPECT_EQ(out ? *out : fs::path(out.error()), c.want);
  }
}

// Mounted on an empty folder: a file system of its own (another device) and
// a bind mount of a folder of the same one (only the mount tells).
TEST(OutputFolder, RefusesAMountPoint) {
  TempDir dir("output-folder-mount");
  const fs::path tmpfs = dir / "tmpfs", bound = dir / "bound", plain = dir / "plain";
  for (const fs::path& p : {tmpfs, bound, plain, dir / "elsewhere"}) fs::create_directories(p);
  std::ofstream(dir / "file") << "mine";
  const auto answer = velmur::testing::run_in_mount_namespace([&]() -> std::string {
    if (::mount("none", tmpfs.c_str(), "tmpfs", 0, "size=64k") != 0) return fmt::format("tmpfs: {}", std::strerror(errno));
    if (::mount((dir / "elsewhere").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fmt::format("bind: {}", std::strerror(errno));
    std::string found;
    for (const fs::path& p : {tmpfs, bound}) {
      const auto out = output_folder(p, "the model");
      found += fmt::format("{}: {}\n", p.filename().string(), out ? "taken" : out.error());
    }
    for (const fs::path& p : {plain, dir / "file", dir / "nothing"})
      if (is_mount_point(p)) found += p.filename().string() + " is a mount point\n";
    return found;
  });
  if (!answer) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*answer, fmt::format("tmpfs: {0}/tmpfs is a mount point and cannot be replaced; name a new folder inside "
                                 "it to write the model into\n"
                                 "bound: {0}/bound is a mount point and cannot be replaced; name a new folder inside "
                                 "it to write the model into\n",
                                 dir.path().string()));
}

// The owner and group of the empty folder too, where the process may give
// them (root may; another user keeps its own, without an error).
TEST(OutputFolder, TheFinishedFolderTakesTheEmptyFoldersModeOwnerAndGroup) {
  TempDir dir("output-folder-mode");
  const fs::path out = dir / "out", done = dir / "done";
  fs::create_directories(out);
  fs::create_directories(done);
  ASSERT_EQ(::chmod(out.c_str(), 02710), 0);
  const bool may_give_away = ::geteuid() == 0;
  if (may_give_away) {
    ASSERT_EQ(::chown(out.c_str(), 4321, 8765), 0);
  }
  struct stat want {}, got {};
  ASSERT_EQ(::stat(may_give_away ? out.c_str() : done.c_str(), &want), 0);
  EXPECT_EQ(take_output_mode(done, out), std::error_code());
  ASSERT_EQ(::stat(done.c_str(), &got), 0);
  EXPECT_EQ(got.st_mode & 07777, 02710u);
  EXPECT_EQ(got.st_uid, want.st_uid);
  EXPECT_EQ(got.st_gid, want.st_gid);

  // Nothing at the output, or no folder: the finished folder keeps its own.
  ASSERT_EQ(::chmod(done.c_str(), 0755), 0);
  std::ofstream(dir / "file") << "mine";
  for (const fs::path& at : {dir / "nothing", dir / "file"}) {
    EXPECT_EQ(take_output_mode(done, at), std::error_code());
    ASSERT_EQ(::stat(done.c_str(), &got), 0);
    EXPECT_EQ(got.st_mode & 07777, 0755u) << at;
  }
}

}  // namespace
}  // namespace base
