/*
 * Runs one set of cases through both ways of renaming without replacing: for each thing planted at
 * the target name, a folder and then a file to move must both fail and leave the target and the
 * source as they were. Then a folder and a file moved onto free names must succeed, with the
 * source gone and its content at the new name. kWays pairs a label with each function, so the loop
 * body runs once per way and SCOPED_TRACE names the failing one.
 */
#include "base/rename_no_replace.hpp"

#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The whole content of the file, or an empty string where it cannot be opened, since the stream's
// iterator then starts at its end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using Rename = std::error_code (*)(const fs::path&, const fs::path&);
// The way without the flag is called directly, so its mkdir-then-rename and link-then-unlink paths
// run even on a kernel and file system where renameat2 would have succeeded.
constexpr std::pair<const char*, Rename> kWays[] = {
    {"with the flag", base::rename_no_replace},
    {"without the flag", base::detail::rename_no_replace_without_flag},
};

// Whatever stands at the name, the user's or another process's, stays as it
// was; the folder to move stays where it was too.
TEST(RenameNoReplace, MovesOnlyOntoANameNothingTakes) {
  for (const auto& [way, rename_no_replace] : kWays) {
    SCOPED_TRACE(way);
    const velmur::testing::TempDir dir("rename-test");
    const fs::path outside = dir.make_dir("outside");
    dir.write("outside/mine.txt", "mine");
    struct Case {
      const char* name;
      void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Case cases[] = {
        {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"a folder with a file",
         [](const fs::path& at, const fs::path&) {
           fs::create_directory(at);
           std::ofstream(at / "mine.txt") << "mine";
         }},
        {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "mine"; }},
        {"a link to a folder", [](const fs::path& at, const fs::path& o) { fs::create_directory_symlink(o, at); }},
        {"a dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "gone", at); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path from = dir.make_dir(std::string("from-") + c.name);
      dir.write(from.filename() / "new.txt", "new");
      const fs::path to = dir / (std::string("to-") + c.name);
      c.plant(to, outside);
      // symlink_status does not follow links, so a link is compared as a link; a dangling link
      // would otherwise read as nothing there.
      const auto before = fs::symlink_status(to).type();
      // An error_code converts to true only when it holds an error, so this expects the move to
      // fail.
      EXPECT_TRUE(rename_no_replace(from, to));
      EXPECT_EQ(fs::symlink_status(to).type(), before);
      // For the link to a folder this path would resolve into `outside`, so new.txt must not have
      // landed there either.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to / "new.txt")));
      EXPECT_EQ(slurp(from / "new.txt"), "new");
      // A file to move does not replace it either.
      const fs::path file = dir.write(std::string("file-") + c.name, "new");
      EXPECT_TRUE(rename_no_replace(file, to));
      EXPECT_EQ(fs::symlink_status(to).type(), before);
      EXPECT_EQ(slurp(file), "new");
    }
    EXPECT_EQ(slurp(outside / "mine.txt"), "mine");

    const fs::path from = dir.make_dir("from");
    const fs::path to = dir / "to";
    // False here means no error: the name was free and the move is expected to succeed.
    EXPECT_FALSE(rename_no_replace(from, to));
    EXPECT_TRUE(fs::is_directory(to));
    EXPECT_FALSE(fs::exists(from));
    const fs::path file = dir.write("file", "new");
    EXPECT_FALSE(rename_no_replace(file, dir / "to-file"));
    EXPECT_EQ(slurp(dir / "to-file"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
}

}  // namespace
