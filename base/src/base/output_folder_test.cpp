#include "base/output_folder.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "velmur_testing/another_user.hpp"
#include "velmur_testing/child_process.hpp"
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
  const auto mode = take_output_mode(done, out);
  ASSERT_TRUE(mode) << mode.error().message();
  ASSERT_EQ(::stat(done.c_str(), &got), 0);
  EXPECT_EQ(got.st_mode & 07777, 02710u);
  EXPECT_EQ(got.st_uid, want.st_uid);
  EXPECT_EQ(got.st_gid, want.st_gid);

  // Nothing at the output, or no folder: the finished folder keeps its own.
  ASSERT_EQ(::chmod(done.c_str(), 0755), 0);
  std::ofstream(dir / "file") << "mine";
  for (const fs::path& at : {dir / "nothing", dir / "file"}) {
    const auto nothing = take_output_mode(done, at);
    ASSERT_TRUE(nothing) << nothing.error().message();
    ASSERT_EQ(::stat(done.c_str(), &got), 0);
    EXPECT_EQ(got.st_mode & 07777, 0755u) << at;
  }
}

// A user's empty folder without the owner's write permission (mkdir -m 500,
// 555), filled by a user other than root from a folder of another parent (as
// the writers do: that rename needs the moved folder's write permission, for
// its ".."): it takes the mode once in place. Where the rename fails (the
// folder took a file meanwhile), the work can still be moved by hand (the
// export's advice) and removed.
TEST(OutputFolder, AFolderWithoutTheOwnersWritePermissionIsFilledAndKeepsItsMode) {
  TempDir dir("output-folder-unwritable");
  const mode_t modes[] = {0500, 0555, 0700, 0750, 0000, 0100};
  const auto prepare = [&](const fs::path& top, mode_t mode) {
    fs::create_directories(top / "work/done/sub");
    std::ofstream(top / "work/done/sub/file") << "mine";
    fs::create_directories(top / "out");
    if (::chmod((top / "out").c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
  };
  for (const mode_t mode : modes) prepare(dir / fmt::format("{:o}", mode), mode);
  // A rename that fails: the work can still be moved and removed, whatever
  // the mode it was given.
  const mode_t taken_modes[] = {0500, 0000};
  for (const mode_t mode : taken_modes) {
    const fs::path top = dir / fmt::format("taken-{:o}", mode);
    prepare(top, 0700);
    std::ofstream(top / "out/notes") << "theirs";
    ASSERT_EQ(::chmod((top / "out").c_str(), mode), 0);
  }

  const std::string outcome = velmur::testing::run_as_a_user(dir.path(), [&] {
    std::string found;
    for (const mode_t want : modes) {
      const fs::path top = dir / fmt::format("{:o}", want), done = top / "work/done", out = top / "out";
      // In place: `out` is then the very folder `done` was (a mode of 000
      // lets no one look inside).
      struct stat was {}, st {};
      std::error_code ec;
      if (::stat(done.c_str(), &was) != 0 || !fs::is_regular_file(done / "sub/file", ec)) {
        found += fmt::format("{:o}: the work is not there\n", want);
        continue;
      }
      auto mode = take_output_mode(done, out);
      if (!mode) {
        found += fmt::format("{:o}: {}\n", want, mode.error().message());
      } else if (::rename(done.c_str(), out.c_str()) != 0) {
        found += fmt::format("{:o}: the rename: {}\n", want, std::strerror(errno));
      } else if (const std::error_code finished = mode->finish()) {
        found += fmt::format("{:o}: {}\n", want, finished.message());
      } else if (::stat(out.c_str(), &st) != 0 || st.st_ino != was.st_ino || st.st_dev != was.st_dev) {
        found += fmt::format("{:o}: not in place\n", want);
      } else {
        found += fmt::format("{:o}: in place, mode {:o}\n", want, st.st_mode & 07777);
      }
    }
    for (const mode_t taken : taken_modes) {
      const fs::path top = dir / fmt::format("taken-{:o}", taken);
      const fs::path done = top / "work/done", kept = top / "kept";
      found += fmt::format("taken {:o}: ", taken);
      auto mode = take_output_mode(done, top / "out");
      std::error_code ec;
      if (!mode) {
        found += mode.error().message();
      } else if (::rename(done.c_str(), (top / "out").c_str()) == 0) {
        found += "put over the user's file";
      } else if (::rename(done.c_str(), kept.c_str()) != 0) {
        found += fmt::format("the work cannot be moved: {}", std::strerror(errno));
      } else if (fs::remove_all(kept, ec); ec) {
        found += fmt::format("the work cannot be removed: {}", ec.message());
      } else {
        found += "the work goes";
      }
      found += "\n";
    }
    return found;
  });
  EXPECT_EQ(outcome,
            "500: in place, mode 500\n"
            "555: in place, mode 555\n"
            "700: in place, mode 700\n"
            "750: in place, mode 750\n"
            "0: in place, mode 0\n"
            "100: in place, mode 100\n"
            "taken 500: the work goes\n"
            "taken 0: the work goes\n");
}

// The text getfacl gives of `path`'s access and default ACLs (numeric ids, no
// header), or why it cannot.
std::string acls_of(const fs::path& path, const fs::path& scratch) {
  const auto getfacl = velmur::testing::find_program("getfacl");
  if (!getfacl) return "no getfacl";
  velmur::testing::ChildOptions options;
  options.stdout_path = scratch;
  const auto status = velmur::testing::run_child({getfacl->string(), "-c", "-n", path.string()}, options);
  if (!status || *status != 0) return "getfacl failed";
  std::ifstream in(scratch);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty folder with ACLs (a named user's access, a default for what is
// made in it; a mask that is not the group's bits), or without any where the
// finished folder has some (its work folder's default passed them on): the
// finished folder takes them whole, so no permission is wider than there or
// missing, also where the owner's write permission comes last.
TEST(OutputFolder, TheFinishedFolderTakesTheEmptyFoldersAcls) {
  const auto setfacl = velmur::testing::find_program("setfacl");
  if (!setfacl) GTEST_SKIP() << "no setfacl here (the Debian package acl)";
  TempDir dir("output-folder-acl");
  const auto set = [&](const fs::path& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{setfacl->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.string());
    return velmur::testing::run_child(argv).value_or(1) == 0;
  };
  fs::create_directories(dir / "probe");
  if (!set(dir / "probe", {"-m", "u:1000:rwx"})) GTEST_SKIP() << "the file system of " << dir.path() << " has no ACLs";
  const struct Case {
    const char* what;
    mode_t mode;
    std::vector<std::string> out_acl, done_acl;
  } cases[] = {
      {"a named user and a default", 0750, {"-m", "u:1000:rwx,g::r-x,d:u:1000:r-x"}, {}},
      {"a mask narrower than the group", 0750, {"-m", "u:1000:r--,m::r--"}, {}},
      {"without the owner's write permission", 0550, {"-m", "u:1000:r-x,d:u:1000:r-x"}, {}},
      {"none, where the finished folder has some", 0750, {}, {"-m", "u:1000:rwx,d:u:1000:rwx"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = dir / fmt::format("case{}", n++), out = top / "out", done = top / "done";
    fs::create_directories(out);
    fs::create_directories(done);
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(out.c_str(), 0, 4000), 0);
    }
    if (!c.out_acl.empty()) {
      ASSERT_TRUE(set(out, c.out_acl));
    }
    if (!c.done_acl.empty()) {
      ASSERT_TRUE(set(done, c.done_acl));
    }
    struct stat want {}, got {};
    ASSERT_EQ(::stat(out.c_str(), &want), 0);
    const std::string acls = acls_of(out, top / "acl.txt");
    auto mode = take_output_mode(done, out);
    ASSERT_TRUE(mode) << mode.error().message();
    EXPECT_EQ(mode->finish(), std::error_code());
    EXPECT_EQ(acls_of(done, top / "acl.txt"), acls);
    ASSERT_EQ(::stat(done.c_str(), &got), 0);
    EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
  }
}

}  // namespace
}  // namespace base
