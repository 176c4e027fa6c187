#include "base/abandoned.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmur_testing/another_user.hpp"
#include "velmur_testing/mount_namespace.hpp"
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

// Temporaries beside an output: short names keep their plain form; a name
// too long for that still gives a form that fits, belongs to that name alone,
// and never cuts a character in two.
TEST(NameForm, BesideAnOutputFitsAnyNameTheFileSystemTakes) {
  const auto wav = [](std::string_view name, std::size_t name_max = 255) {
    return base::NameForm::beside(name, ".", ".", ".tmp", name_max);
  };
  EXPECT_EQ(wav("speech.wav").prefix, ".speech.wav.");
  EXPECT_EQ(wav("speech.wav").suffix, ".tmp");
  EXPECT_EQ(base::NameForm::beside("model.safetensors", "", ".part-", "", 255).prefix, "model.safetensors.part-");
  // 222 bytes still fit a 255-byte name with the largest pid; 223 do not.
  EXPECT_EQ(wav(std::string(222, 'a')).prefix, "." + std::string(222, 'a') + ".");
  // Fixed for good: a sweep must know the form an older run made (FNV-1a of the
  // name, computed apart from this code).
  EXPECT_EQ(wav(std::string(223, 'a')).prefix, "." + std::string(205, 'a') + "~d9e4a4b65a015bc6.");

  const std::string shared(200, 's');
  const std::string u8 = "\xc3\xa9";  // é: a cut inside it would leave half a character
  struct Case {
    std::string name;
    std::size_t name_max;
  } cases[] = {
      {std::string(223, 'a'), 255},
      {shared + std::string(55, 'a'), 255},
      {shared + std::string(40, 'b'), 255},
      {"x" + [&] { std::string t; for (int i = 0; i < 127; ++i) t += u8; return t; }(), 255},
      {[&] { std::string t; for (int i = 0; i < 127; ++i) t += u8; return t; }(), 255},
      {std::string(143, 'c'), 143},  // a file system of shorter names
  };
  std::vector<std::string> prefixes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::NameForm form = wav(c.name, c.name_max);
    const std::string made = fmt::format("{}2147483647-0123456789abcdef{}", form.prefix, form.suffix);
    EXPECT_LE(made.size(), c.name_max);
    EXPECT_GE(made.size(), c.name_max - 3);  // short of it by at most a part of a character
    EXPECT_TRUE(form.matches(made));
    EXPECT_TRUE(form.matches(form.make()));
    // What is left of the name is its start, whole characters only.
    const std::string kept = form.prefix.substr(1, form.prefix.rfind('~') - 1);
    EXPECT_TRUE(c.name.starts_with(kept));
    EXPECT_TRUE(kept.empty() || (static_cast<unsigned char>(c.name[kept.size()]) & 0xC0) != 0x80);
    for (const auto& other : prefixes) EXPECT_NE(form.prefix, other);
    prefixes.push_back(form.prefix);
  }
  // Two long names sharing their start have forms of their own.
  EXPECT_FALSE(wav(shared + std::string(55, 'a')).matches(wav(shared + std::string(55, 'b')).make()));
}

// A lock taken on one machine says nothing to another: the sweeps leave a
// file system shared over a network alone, whatever its options.
TEST(Abandoned, TellsLocalFileSystemsFromSharedOnes) {
  const struct {
    std::string_view line;
    bool is_local;
  } cases[] = {
      {"52 1 0:52 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro", true},
      {"52 29 0:52 / /tmp rw shared:20 - tmpfs tmpfs rw,size=8g", true},
      {"52 29 0:52 /@home /home rw shared:2 - btrfs /dev/sda3 rw,subvol=/@home", true},
      {"52 29 0:52 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0", true},  // a local disk
      {"52 29 0:52 / /srv rw shared:30 - nfs4 host:/srv rw,vers=4.2,local_lock=none,addr=10.0.0.2", false},
      {"52 29 0:52 / /srv rw shared:30 - nfs host:/srv rw,vers=3,nolock,local_lock=all", false},
      {"52 29 0:52 / /srv rw - cifs //host/share rw,vers=3.1.1", false},
      {"52 29 0:52 / /srv rw - smb3 //host/share rw", false},
      {"52 29 0:52 / /srv rw - ceph 10.0.0.1:/ rw,name=admin", false},
      {"52 29 0:52 / /srv rw - gfs2 /dev/mapper/shared rw", false},
      {"52 29 0:52 / /srv rw - 9p hostshare rw,trans=virtio", false},
      {"52 29 0:52 / /srv rw - virtiofs share rw", false},
      {"52 29 0:52 / /home/a/net rw,nosuid,nodev - fuse.sshfs host:/x rw,user_id=1000", false},
      {"52 29 0:52 / /home/a/net rw - fuse /dev/fuse rw,user_id=1000", false},
      // Only the folder's own line counts; a folder no line names is not known to be local.
      {"53 29 0:53 / /srv rw shared:30 - nfs host:/srv rw", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(base::detail::is_local_file_system(c.line, {52, 0, 52}), c.is_local);
    EXPECT_EQ(base::detail::is_local_file_system(c.line, {std::nullopt, 0, 52}), c.is_local);
  }
  // By mount id the folder's own mount decides; by device (no mount ids) any
  // mount of it that is shared makes it so.
  const std::string_view two =
      "50 29 0:52 / /srv rw - ext4 /dev/sdb1 rw\n"
      "60 29 0:52 / /mnt rw - nfs4 host:/srv rw\n";
  EXPECT_TRUE(base::detail::is_local_file_system(two, {50, 0, 52}));
  EXPECT_FALSE(base::detail::is_local_file_system(two, {std::nullopt, 0, 52}));
}

// Where the kernel gives no mount ids the device still tells another file
// system; a bind mount (same device) is told by its mount id.
TEST(Abandoned, TellsAnotherMountByItsIdOrElseByItsDevice) {
  using base::detail::Place;
  const struct {
    Place a, b;
    bool is_same;
  } cases[] = {
      {{1, 7}, {1, 7}, true},
      {{1, 7}, {1, 8}, false},  // a bind mount of the same file system
      {{1, 7}, {2, 7}, false},
      {{1, std::nullopt}, {1, 8}, true},
      {{1, std::nullopt}, {2, std::nullopt}, false},
      {{1, 7}, {2, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.dev << " " << c.b.dev);
    EXPECT_EQ(base::detail::is_same_mount(c.a, c.b), c.is_same);
    EXPECT_EQ(base::detail::is_same_mount(c.b, c.a), c.is_same);
  }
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
  // A writer killed between making its folder and the marker left it empty.
  const fs::path empty = dir.make_dir(form.make());
  const fs::path link_to_empty = dir.path() / form.make();
  fs::create_symlink(outside.make_dir(form.make()), link_to_empty);
  const fs::path linked_marker = dir.make_dir(form.make());
  fs::create_symlink(target_file, linked_marker / base::kClaimMarker);
  const fs::path folder_marker = dir.make_dir(fs::path(form.make()) / base::kClaimMarker);
  const fs::path link_to_folder = dir.path() / form.make();
  const fs::path elsewhere = abandoned_folder(outside.path(), form);
  fs::create_symlink(elsewhere, link_to_folder);
  const fs::path file = dir.write(form.make(), "a file of the form");
  std::vector<fs::path> kept = {live->path(), no_marker,       linked_marker, folder_marker,
                                link_to_folder, link_to_empty, file};
  if (can_plant_another_users()) {
    const fs::path theirs = abandoned_folder(dir.path(), form);
    for (const fs::path& p : {theirs / base::kClaimMarker, theirs}) ASSERT_EQ(::chown(p.c_str(), kAnotherUser, kAnotherUser), 0);
    kept.push_back(theirs);
    kept.push_back(dir.make_dir(form.make()));
    ASSERT_EQ(::chown(kept.back().c_str(), kAnotherUser, kAnotherUser), 0);
  }

  base::remove_abandoned_folders(dir.path(), form);
  EXPECT_FALSE(present(gone));
  EXPECT_FALSE(present(empty));
  for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
  EXPECT_TRUE(present(no_marker / "2019" / "12" / "a.jpg"));
  EXPECT_TRUE(present(live->path() / "model.safetensors"));
  EXPECT_TRUE(present(elsewhere / base::kClaimMarker));
  EXPECT_TRUE(present(target_file));
  EXPECT_TRUE(present(target_dir / "a.jpg"));
  EXPECT_TRUE(present(fs::read_symlink(link_to_empty)));
}

// The sweep may take a writer's fresh folder while it is still empty: the
// writer then starts again under a fresh name, and every claim it returns
// holds its folder and marker.
TEST(Abandoned, ClaimedFolderCreateOutlastsSweepsTakingItsFreshFolder) {
  const base::NameForm form{".velmur-scratch-", ""};
  TempDir dir("abandoned-test");
  // One sweep starts with each create (a writer racing one other run's sweep).
  std::atomic<int> round{0};
  std::thread sweeper([&] {
    for (int seen = 0;;) {
      round.wait(seen);
      seen = round.load();
      if (seen < 0) return;
      base::remove_abandoned_folders(dir.path(), form);
    }
  });
  const auto stop = [&] {
    round = -1;
    round.notify_one();
    sweeper.join();
  };
  // A long way to the same folder slows each step of create, so that the
  // sweep often lands between making a folder and its marker.
  fs::path slow = dir.path();
  while (slow.native().size() < 2000) slow /= ".";
  for (int i = 1; i <= 200; ++i) {
    round = i;
    round.notify_one();
    auto claim = base::ClaimedFolder::create(slow, form);
    struct stat st {};
    const bool has_marker =
        claim && ::lstat((claim->path() / base::kClaimMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!has_marker) stop();
    ASSERT_TRUE(claim) << claim.error().message();
    ASSERT_TRUE(has_marker) << claim->path();
    claim->remove();
  }
  stop();
}

// The sweeps read the mount table for the folder's file system: one shared
// over a network, or one the table does not name, keeps everything.
TEST(Abandoned, SweepsRemoveNothingUnlessTheFolderIsOnALocalFileSystem) {
  TempDir tables("abandoned-test");
  const std::string real = [] {
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_FALSE(real.empty());
  // Every mount of this machine, as if each were NFS.
  std::string as_nfs;
  std::istringstream lines(real);
  for (std::string line; std::getline(lines, line);) {
    const auto dash = line.find(" - ");
    ASSERT_NE(dash, std::string::npos) << line;
    const auto type_end = line.find(' ', dash + 3);
    as_nfs += line.substr(0, dash + 3) + "nfs4" + line.substr(type_end) + "\n";
  }
  const struct {
    std::string_view name;
    std::optional<std::string> table;  // nothing: no table to read
    bool is_swept;
  } cases[] = {
      {"this machine's", real, true},
      {"all NFS", as_nfs, false},
      {"none", std::nullopt, false},
      {"empty", std::string(), false},
  };
  const base::NameForm folder_form{".model.partial-", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("abandoned-test");
    const fs::path file = dir.write(kForm.make(), "killed writer");
    const fs::path folder = abandoned_folder(dir.path(), folder_form);
    const fs::path table = tables / fmt::format("mountinfo-{}", c.name);
    if (c.table) tables.write(table.filename(), *c.table);
    base::detail::remove_abandoned_files(dir.path(), kForm, table);
    base::detail::remove_abandoned_folders(dir.path(), folder_form, table);
    EXPECT_EQ(present(file), !c.is_swept);
    EXPECT_EQ(present(folder), !c.is_swept);
  }
}

// Mounts need a mount namespace of the test's own (no privilege needed).
// A folder of the user's bound into a killed writer's folder, or at the name
// of one, is no part of it: the sweep and remove() neither enter it nor empty it.
TEST(Abandoned, SweepAndRemoveLeaveMountsInsideAlone) {
  const base::NameForm form{".velmur-demo-checkpoint.", ".tmp"};
  TempDir dir("abandoned-test");
  TempDir user("abandoned-test");
  user.write("photos/a.jpg", "photo");
  user.write("notes.txt", "notes");
  const fs::path gone = abandoned_folder(dir.path(), form);
  const fs::path at_name = dir.path() / form.make();  // a mount point of the form's name
  const fs::path elsewhere = abandoned_folder(user.path(), form);
  user.write(elsewhere.filename() / "model.safetensors", "another place's");
  const fs::path photos = user / "photos", notes = user / "notes.txt";
  const auto message = velmur::testing::run_in_mount_namespace([&]() -> std::string {
    auto bind = [](const fs::path& from, const fs::path& to) {
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(fmt::format("bind {} at {}: {}", from.string(), to.string(), std::strerror(errno)));
    };
    auto claimed = base::ClaimedFolder::create(dir.path(), form);
    if (!claimed) return "claim failed: " + claimed.error().message();
    for (const fs::path& in : {gone, claimed->path()}) {
      fs::create_directories(in / "voices" / "photos");
      std::ofstream(in / "voices" / "notes.txt") << "a mount point";
      std::ofstream(in / "model.safetensors") << "partial";
      bind(photos, in / "voices" / "photos");  // the same file system: the device does not tell
      bind(notes, in / "voices" / "notes.txt");
    }
    fs::create_directories(gone / "small");
    if (::mount("none", (gone / "small").c_str(), "tmpfs", 0, "size=64k") != 0) return "no tmpfs";
    std::ofstream(gone / "small" / "on-tmpfs") << "another file system";
    fs::create_directory(at_name);
    bind(elsewhere, at_name);

    base::remove_abandoned_folders(dir.path(), form);
    claimed->remove();
    std::string lost;
    for (const fs::path& p : {photos / "a.jpg", notes, gone / "small" / "on-tmpfs", elsewhere / base::kClaimMarker,
                              elsewhere / "model.safetensors"})
      if (!fs::exists(p)) lost += " " + p.string();
    // What is the writers' own went.
    for (const fs::path& p : {gone / "model.safetensors", claimed->path() / "model.safetensors"})
      if (fs::exists(p)) lost += " (kept " + p.string() + ")";
    return lost.empty() ? "ok" : "lost:" + lost;
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, "ok");
  EXPECT_TRUE(present(photos / "a.jpg"));
}

// A claimed folder its owner or a sweep cannot empty (a mount inside, as here;
// a process killed midway leaves the same) keeps its marker, so that a later
// sweep takes it once it can, rather than a folder no sweep ever takes.
TEST(Abandoned, AFolderNotYetEmptiedKeepsItsMarkerForTheNextSweep) {
  const base::NameForm form{".model.partial-", ""};
  TempDir dir("abandoned-test");
  TempDir user("abandoned-test");
  user.write("photos/a.jpg", "photo");
  const fs::path abandoned = abandoned_folder(dir.path(), form);
  const auto message = velmur::testing::run_in_mount_namespace([&]() -> std::string {
    auto claimed = base::ClaimedFolder::create(dir.path(), form);
    if (!claimed) return "claim failed: " + claimed.error().message();
    const fs::path folders[] = {abandoned, claimed->path()};
    for (const fs::path& in : folders) {
      fs::create_directories(in / "voices" / "photos");
      std::ofstream(in / "model.safetensors") << "partial";
      if (::mount((user / "photos").c_str(), (in / "voices" / "photos").c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fmt::format("bind: {}", std::strerror(errno));
    }
    base::remove_abandoned_folders(dir.path(), form);
    claimed->remove();
    std::string wrong;
    for (const fs::path& in : folders) {
      if (!present(in / base::kClaimMarker)) wrong += " lost the marker of " + in.string();
      if (present(in / "model.safetensors")) wrong += " kept " + (in / "model.safetensors").string();
      if (::umount((in / "voices" / "photos").c_str()) != 0) return fmt::format("umount: {}", std::strerror(errno));
    }
    claimed = std::unexpected(std::error_code());  // its owner has gone
    base::remove_abandoned_folders(dir.path(), form);
    for (const fs::path& in : folders)
      if (present(in)) wrong += " left " + in.string();
    return wrong.empty() ? "ok" : "wrong:" + wrong;
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, "ok");
  EXPECT_TRUE(present(user / "photos" / "a.jpg"));
}

// A claimed folder holding folders of its owner's without the owner's write
// permission (a writer that gave its finished folder the mode of a user's
// `mkdir -m 500` folder before the rename into place, which then failed, left
// one): the claim's own removal and a later sweep take it all the same, for a
// user other than root too.
TEST(Abandoned, ClaimedFoldersGoWithFoldersInsideTheOwnerMayNotListEnterOrWrite) {
  const base::NameForm form{".ckpt.partial-", ""};
  TempDir dir("abandoned-test");
  // Not writable; not even listed or entered; entered only.
  const mode_t modes[] = {0500, 0000, 0100};
  const auto fill = [](const fs::path& claimed, mode_t mode) {
    fs::create_directories(claimed / "checkpoint/voices");
    std::ofstream(claimed / "checkpoint/model.safetensors") << "8.6 MB";
    std::ofstream(claimed / "checkpoint/voices/alba.safetensors") << "voice";
    for (const char* folder : {"checkpoint/voices", "checkpoint"})
      if (::chmod((claimed / folder).c_str(), mode) != 0) throw std::system_error(errno, std::generic_category());
  };
  for (const mode_t mode : modes) fill(abandoned_folder(dir.path(), form), mode);
  const std::string left = velmur::testing::run_as_a_user(dir.path(), [&] {
    for (const mode_t mode : modes) {
      auto claimed = base::ClaimedFolder::create(dir.path(), form);
      if (!claimed) return "claim failed: " + claimed.error().message();
      fill(claimed->path(), mode);
      claimed->remove();
    }
    base::remove_abandoned_folders(dir.path(), form);
    std::string found;
    for (const auto& entry : fs::directory_iterator(dir.path())) found += entry.path().filename().string() + " ";
    return found;
  });
  EXPECT_EQ(left, "");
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

// The owner's own removal goes by what it holds, not by the name: when the
// user moved its temporary away and put a file of theirs at the name, that
// file stays.
TEST(Abandoned, ClaimsRemoveOnlyWhatTheirNameStillMeans) {
  TempDir dir("abandoned-test");
  auto file = base::ClaimedFile::create(dir.path(), kForm, O_WRONLY, 0666);
  auto folder = base::ClaimedFolder::create(dir.path(), {".model.partial-", ""});
  ASSERT_TRUE(file && folder);
  fs::rename(file->path(), dir / "moved-file");
  fs::rename(folder->path(), dir / "moved-folder");
  const fs::path users_file = dir.write(file->path().filename(), "user's");
  const fs::path users_folder = dir.write(folder->path().filename() / "a.jpg", "user's");
  file->remove();
  folder->remove();
  EXPECT_TRUE(present(users_file));
  EXPECT_TRUE(present(users_folder));
  // Where the name still means them, they go.
  auto again = base::ClaimedFile::create(dir.path(), kForm, O_WRONLY, 0666);
  ASSERT_TRUE(again);
  const fs::path made = again->path();
  again->remove();
  EXPECT_FALSE(present(made));
}

// Dropping the marker takes only the marker held: a file of the user's that
// took its name stays.
TEST(Abandoned, DroppingTheMarkerKeepsAFileThatTookItsName) {
  TempDir dir("abandoned-test");
  auto folder = base::ClaimedFolder::create(dir.path(), {".model.partial-", ""});
  ASSERT_TRUE(folder);
  fs::rename(folder->path() / base::kClaimMarker, dir / "moved-marker");
  const fs::path users = dir.write(folder->path().filename() / base::kClaimMarker, "user's");
  folder->drop_marker();
  EXPECT_TRUE(present(users));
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

// A run that finds a killed run's folder finishes its work: it takes the
// folder over, lock and all, and only such a folder.
TEST(Abandoned, TakeOverGetsOnlyFoldersNoLiveWriterHolds) {
  const base::NameForm form{".velmur-demo-checkpoint.", ".aside"};
  TempDir dir("abandoned-test");
  TempDir outside("abandoned-test");
  const fs::path abandoned = abandoned_folder(dir.path(), form);
  dir.write(abandoned.filename() / "old" / "config.json", "{}");
  auto live = base::ClaimedFolder::create(dir.path(), form);
  ASSERT_TRUE(live) << live.error().message();
  const fs::path empty = dir.make_dir(form.make());
  const fs::path no_marker = dir.make_dir(form.make());
  dir.write(no_marker.filename() / "2019" / "a.jpg", "photo");
  const fs::path link = dir.path() / form.make();
  fs::create_symlink(abandoned_folder(outside.path(), form), link);
  const fs::path other_form = abandoned_folder(dir.path(), {".velmur-demo-checkpoint.", ".tmp"});
  std::vector<fs::path> kept = {live->path(), no_marker / "2019" / "a.jpg", link, other_form};
  if (can_plant_another_users()) {
    const fs::path theirs = abandoned_folder(dir.path(), form);
    for (const fs::path& p : {theirs / base::kClaimMarker, theirs}) ASSERT_EQ(::chown(p.c_str(), kAnotherUser, kAnotherUser), 0);
    kept.push_back(theirs);
  }

  auto taken = base::ClaimedFolder::take_over_abandoned(dir.path(), form);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].path(), abandoned);
  EXPECT_TRUE(taken[0].is_locked());
  EXPECT_TRUE(present(abandoned / "old" / "config.json"));
  EXPECT_FALSE(present(empty));
  for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
  // Held now: neither a second taker nor a sweep gets it.
  EXPECT_TRUE(base::ClaimedFolder::take_over_abandoned(dir.path(), form).empty());
  base::remove_abandoned_folders(dir.path(), form);
  EXPECT_TRUE(present(abandoned / "old" / "config.json"));
  taken[0].remove();
  EXPECT_FALSE(present(abandoned));
  EXPECT_TRUE(present(live->path() / base::kClaimMarker));
}

}  // namespace
