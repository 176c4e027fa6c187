/*
 * Tests the contract of HeldName. A table of cases changes what the name points to between hold()
 * and remove(), then checks that only the entry still named goes. Other tests cover refused
 * inputs, the hand-over on a move, and removal from inside a real signal handler.
 */
#include "base/held_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmur::testing::TempDir;

bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link counts as present even when its target is
  // gone. The error_code form turns a missing path into false instead of an exception.
  return fs::exists(fs::symlink_status(p, ec));
}

// What happens at the name between hold() and remove(): the entry held goes,
// whatever took its name stays.
TEST(HeldName, RemovesOnlyTheEntryItsNameStillMeans) {
  const struct Case {
    const char* what;
    bool is_folder;
    // meanwhile runs between hold() and remove() to change what sits at dir / "temporary".
    void (*meanwhile)(const TempDir& dir);  // on dir / "temporary"
    bool is_removed;
  } cases[] = {
      {"a file left as it was", false, [](const TempDir&) {}, true},
      {"a file moved away and another put at its name", false,
       [](const TempDir& dir) {
         fs::rename(dir / "temporary", dir / "moved");
         dir.write("temporary", "user's");
       },
       false},
      {"a file replaced by a link to it", false,
       [](const TempDir& dir) {
         fs::rename(dir / "temporary", dir / "moved");
         // lstat of the name now reports the link's own inode, not the held file's, so nothing is
         // removed.
         fs::create_symlink(dir / "moved", dir / "temporary");
       },
       false},
      {"an empty folder left as it was", true, [](const TempDir&) {}, true},
      {"a folder moved away and another made at its name", true,
       [](const TempDir& dir) {
         fs::rename(dir / "temporary", dir / "moved");
         dir.make_dir("temporary");
       },
       false},
      {"a folder that is not empty", true, [](const TempDir& dir) { dir.write("temporary/a.jpg", "user's"); },
       false},
  };
  // Each case starts in a fresh TempDir, so no case sees what another left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("held-name-test");
    const fs::path name = dir / "temporary";
    if (c.is_folder) dir.make_dir("temporary");
    else dir.write("temporary", "ours");
    base::HeldName held;
    ASSERT_TRUE(held.hold(name.native()));
    // This confirms the name matched before meanwhile changes it, so a false result later comes
    // from that change.
    EXPECT_TRUE(held.still_means());
    c.meanwhile(dir);
    held.remove();
    EXPECT_EQ(present(name), !c.is_removed);
    // remove() ends holding nothing, whether or not it removed the entry.
    EXPECT_FALSE(held.is_held());
  }
}

TEST(HeldName, HoldsNothingItCannotTellApartAndMovesWhatItHolds) {
  TempDir dir("held-name-test");
  base::HeldName held;
  EXPECT_FALSE(held.hold((dir / "missing").native()));
  // Exactly PATH_MAX characters leaves no room for the terminator, so the hold is refused.
  EXPECT_FALSE(held.hold(std::string(PATH_MAX, 'a')));
  EXPECT_FALSE(held.hold(""));
  EXPECT_FALSE(held.is_held());
  held.remove();  // nothing held: nothing happens

  const fs::path name = dir.write("temporary", "ours");
  ASSERT_TRUE(held.hold(name.native()));
  base::HeldName moved = std::move(held);
  // The moved-from object holds nothing, so its remove() below must leave the file.
  EXPECT_FALSE(held.is_held());
  held.remove();
  EXPECT_TRUE(present(name));
  // After clear(), remove() has nothing to act on, so the file stays.
  moved.clear();
  moved.remove();
  EXPECT_TRUE(present(name));
}

// A global, so the handler can reach it; the constexpr constructor means it is ready before any
// code runs.
base::HeldName g_held;

extern "C" void remove_held(int) { g_held.remove(); }

// The use it is made for: a signal handler removing what the program holds.
TEST(HeldName, ASignalHandlerRemovesWhatIsHeld) {
  TempDir dir("held-name-test");
  const fs::path name = dir.write("temporary", "ours");
  ASSERT_TRUE(g_held.hold(name.native()));
  struct sigaction action {}, previous {};
  action.sa_handler = remove_held;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  ::raise(SIGUSR1);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(present(name));
}

}  // namespace
