#include "base/abandoned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmur_testing/pid_namespace.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmur::testing::TempDir;

const base::NameForm kForm{".speech.wav.", ".tmp"};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Root can plant entries of another user; anyone else skips those rows.
bool can_plant_another_users() { return ::geteuid() == 0; }
constexpr uid_t kAnotherUser = 12345;

TEST(NameForm, MatchesItsOwnNamesAndNothingLikeThem) {
  const std::string a = kForm.make(), b = kForm.make();
  EXPECT_NE(a, b);
  EXPECT_TRUE(kForm.matches(a)) << a;
  EXPECT_EQ(a, fmt::format(".speech.wav.{}-{}.tmp", ::getpid(), a.substr(a.size() - 4 - 16, 16)));
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {".speech.wav.1-0123456789abcdef.tmp", true},
      {".speech.wav.2147483647-ffffffffffffffff.tmp", true},
      {".speech.wav.123-1f.tmp", false},                  // a short stamp (a user's name, say)
      {".speech.wav.123-0123456789abcde.tmp", false},     // 15 digits
      {".speech.wav.123-0123456789abcdef0.tmp", false},   // 17 digits
      {".speech.wav.123-0123456789ABCDEF.tmp", false},    // upper case is not made
      {".speech.wav.0123-0123456789abcdef.tmp", false},   // a leading zero
      {".speech.wav.12345678901-0123456789abcdef.tmp", false},
      {".speech.wav.-0123456789abcdef.tmp", false},
      {".speech.wav.12x-0123456789abcdef.tmp", false},
      {".speech.wav.1-2-0123456789abcdef.tmp", false},
      {".speech.wav.1-0123456789abcdef.tmp~", false},
      {".speech.wav.1-0123456789abcdef", false},
      {"speech.wav.1-0123456789abcdef.tmp", false},
      {".other.wav.1-0123456789abcdef.tmp", false},       // another output's
      {".speech.wav.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(kForm.matches(c.name), c.want);
  }
  // A year and month are no pid and stamp.
  EXPECT_FALSE((base::NameForm{".photos.", ".tmp"}.matches(".photos.2019-12.tmp")));
}

// Entries of the sweep's shape that are not a killed writer's all survive.
// A lock that only this machine sees proves nothing of a writer on another
// machine sharing the folder: the sweeps leave such file systems alone.
TEST(Abandoned, KnowsTheFileSystemsWhoseLocksStayOnThisMachine) {
  const struct {
    std::string_view line;
    bool is_local_only;
  } cases[] = {
      {"29 1 0:52 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro", false},
      {"40 29 0:52 / /tmp rw shared:20 - tmpfs tmpfs rw,size=8g", false},
      {"50 29 0:52 / /srv rw shared:30 - nfs4 host:/srv rw,vers=4.2,local_lock=none,addr=10.0.0.2", false},
      {"50 29 0:52 / /srv rw shared:30 - nfs4 host:/srv rw,vers=4.2,local_lock=posix,addr=10.0.0.2", true},
      {"50 29 0:52 / /srv rw shared:30 - nfs host:/srv rw,vers=3,nolock,local_lock=all", true},
      {"50 29 0:52 / /srv rw - cifs //host/share rw,vers=3.1.1,nobrl", true},
      {"50 29 0:52 / /srv rw - cifs //host/share rw,vers=3.1.1", false},
      {"50 29 0:52 / /home/a/net rw,nosuid,nodev - fuse.sshfs host:/x rw,user_id=1000", true},
      {"50 29 0:52 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0", false},
      // Another device's local locks say nothing of this one.
      {"51 29 0:53 / /srv rw shared:30 - nfs host:/srv rw,nolock,local_lock=all", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(base::locks_are_local_only(c.line, 0, 52), c.is_local_only);
  }
  // Any mount of the device (a bind mount, say) with local locks counts.
  EXPECT_TRUE(base::locks_are_local_only(
      "50 29 0:52 / /srv rw - nfs4 host:/srv rw,local_lock=none\n"
      "60 29 0:52 / /mnt rw - nfs4 host:/srv rw,local_lock=all\n",
      0, 52));
}

TEST(Abandoned, FileSweepRemovesOnlyUnlockedFilesOfTheExactForm) {
  TempDir dir("abandoned-test");
  TempDir outside("abandoned-test");
  const fs::path abandoned = dir.write(kForm.make(), "killed writer");
  auto live = base::ClaimedFile::create(dir.path(), kForm, O_WRONLY, 0666);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(live->is_locked());
  const fs::path target = outside.write("precious", "keep");
  std::vector<fs::path> kept = {
      live->path(),
      dir.make_dir(kForm.make()),                                   // a folder, where files are made
      dir.write(".speech.wav.99999-1f.tmp", "user's"),             // not the exact form
      dir.write(fmt::format(".other.wav.{}-0123456789abcdef.tmp", ::getpid()), "another output's"),
      dir.path() / kForm.make(),                                   // a link to a file outside
      dir.path() / kForm.make(),                                   // a FIFO: must not block the sweep
  };
  dir.write(kept[1].filename() / "a.jpg", "photo");
  fs::create_symlink(target, kept[4]);
  ASSERT_EQ(::mkfifo(kept[5].c_str(), 0600), 0);
  if (can_plant_another_users()) {
    kept.push_back(dir.write(kForm.make(), "another user's"));
    ASSERT_EQ(::chown(kept.back().c_str(), kAnotherUser, kAnotherUser), 0);
  }

  base::remove_abandoned_files(dir.path(), kForm);
  EXPECT_FALSE(present(abandoned));
  for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
  EXPECT_TRUE(present(kept[1] / "a.jpg"));
  EXPECT_TRUE(present(target));
  // The live writer's file is still the one it holds.
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(live->fd(), &held), 0);
  ASSERT_EQ(::stat(live->path().c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);

  // Once its writer lets go (or dies), the file goes at the next sweep.
  const fs::path released = live->path();
  live = std::unexpected(std::error_code());
  base::remove_abandoned_files(dir.path(), kForm);
  EXPECT_FALSE(present(released));
  // A folder that cannot be read is no error.
  base::remove_abandoned_files(dir / "missing", kForm);
}

// A folder of a killed writer: its marker is there and no one holds it.
fs::path abandoned_folder(const fs::path& dir, const base::NameForm& form) {
  auto claim = base::ClaimedFolder::create(dir, form);
  EXPECT_TRUE(claim) << claim.error().message();
  return claim ? claim->path() : fs::path();
}

TEST(Abandoned, FolderSweepRemovesOnlyUnlockedFoldersThatHoldTheirMarker) {
  const base::NameForm form{".velmur-demo-checkpoint.", ".tmp"};
  TempDir dir("abandoned-test");
  TempDir outside("abandoned-test");
  const fs::path target_file = outside.write("precious", "keep");
  const fs::path target_dir = outside.make_dir("photos");
  outside.write("photos/a.jpg", "photo");

  const fs::path gone = abandoned_folder(dir.path(), form);
  dir.write(gone.filename() / "voices" / "bob.safetensors", "partial");
  fs::create_symlink(target_file, gone / "link-to-file");
  fs::create_symlink(target_dir, gone / "voices" / "link-to-folder");

  auto live = base::ClaimedFolder::create(dir.path(), form);
  ASSERT_TRUE(live) << live.error().message();
  dir.write(live->path().filename() / "model.safetensors", "being written");

  const fs::path no_marker = dir.make_dir(form.make());
  dir.write(no_marker.filename() / "2019" / "12" / "a.jpg", "photo");
  const fs::path linked_marker = dir.make_dir(form.make());
  fs::create_symlink(target_file, linked_marker / base::kClaimMarker);
  const fs::path folder_marker = dir.make_dir(fs::path(form.make()) / base::kClaimMarker);
  const fs::path link_to_folder = dir.path() / form.make();
  const fs::path elsewhere = abandoned_folder(outside.path(), form);
  fs::create_symlink(elsewhere, link_to_folder);
  const fs::path file = dir.write(form.make(), "a file of the form");
  std::vector<fs::path> kept = {live->path(), no_marker, linked_marker, folder_marker, link_to_folder, file};
  if (can_plant_another_users()) {
    const fs::path theirs = abandoned_folder(dir.path(), form);
    for (const fs::path& p : {theirs / base::kClaimMarker, theirs}) ASSERT_EQ(::chown(p.c_str(), kAnotherUser, kAnotherUser), 0);
    kept.push_back(theirs);
  }

  base::remove_abandoned_folders(dir.path(), form);
  EXPECT_FALSE(present(gone));
  for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
  EXPECT_TRUE(present(no_marker / "2019" / "12" / "a.jpg"));
  EXPECT_TRUE(present(live->path() / "model.safetensors"));
  EXPECT_TRUE(present(elsewhere / base::kClaimMarker));
  EXPECT_TRUE(present(target_file));
  EXPECT_TRUE(present(target_dir / "a.jpg"));
}

// What the writer does with its folder at the end: drop the marker before the
// rename into place (the folder then holds only what was written), or remove it all.
TEST(Abandoned, ClaimedFolderDropsItsMarkerOrRemovesItself) {
  const base::NameForm form{".model.partial-", ""};
  TempDir dir("abandoned-test");
  auto kept = base::ClaimedFolder::create(dir.path(), form);
  auto removed = base::ClaimedFolder::create(dir.path(), form);
  ASSERT_TRUE(kept && removed);
  for (const auto* claim : {&*kept, &*removed}) dir.write(claim->path().filename() / "sub" / "bundle.json", "{}");
  kept->drop_marker();
  EXPECT_FALSE(present(kept->path() / base::kClaimMarker));
  EXPECT_TRUE(present(kept->path() / "sub" / "bundle.json"));
  removed->remove();
  EXPECT_FALSE(present(removed->path()));
  // Without its marker the folder is no longer the sweep's to take.
  const fs::path finished = kept->path();
  kept = std::unexpected(std::error_code());
  base::remove_abandoned_folders(dir.path(), form);
  EXPECT_TRUE(present(finished / "sub" / "bundle.json"));
}

// A writer in another pid namespace (a container; another machine sharing the
// folder) has an id that names no process here: its lock still keeps its work.
TEST(Abandoned, AWriterInAnotherPidNamespaceKeepsItsTemporariesWhileItLives) {
  TempDir dir("abandoned-test");
  const base::NameForm folder_form{".model.partial-", ""};
  auto child = velmur::testing::PidNamespaceChild::start([&](const velmur::testing::PidNamespaceChild::Pause& pause) {
    auto file = base::ClaimedFile::create(dir.path(), kForm, O_WRONLY, 0666);
    auto folder = base::ClaimedFolder::create(dir.path(), folder_form);
    if (!file || !folder) return std::string("claim failed");
    pause(fmt::format("{}\n{}\n{}", ::getpid(), file->path().string(), folder->path().string()));
    // Still ours after the other side's sweeps: the write goes on.
    if (::write(file->fd(), "RIFF", 4) != 4) return fmt::format("write failed: {}", std::strerror(errno));
    struct stat held {}, named {};
    if (::fstat(file->fd(), &held) != 0 || ::stat(file->path().c_str(), &named) != 0 || held.st_ino != named.st_ino)
      return std::string("the temporary was taken");
    if (!fs::exists(folder->path() / base::kClaimMarker)) return std::string("the folder was taken");
    return std::string("ok");
  });
  if (!child) GTEST_SKIP() << "no unprivileged user and pid namespaces here";
  std::istringstream news(child->next_pause());
  std::string pid, file, folder;
  std::getline(news, pid);
  std::getline(news, file);
  std::getline(news, folder);
  EXPECT_EQ(pid, "1");
  base::remove_abandoned_files(dir.path(), kForm);
  base::remove_abandoned_folders(dir.path(), folder_form);
  EXPECT_TRUE(present(file));
  EXPECT_TRUE(present(fs::path(folder) / base::kClaimMarker));
  EXPECT_EQ(child->finish(), "ok");
  // Its process has ended without removing them (as a killed one would): now they go.
  base::remove_abandoned_files(dir.path(), kForm);
  base::remove_abandoned_folders(dir.path(), folder_form);
  EXPECT_FALSE(present(file));
  EXPECT_FALSE(present(folder));
}

}  // namespace
