#pragma once
// Temporaries that a killed process leaves behind, told apart from everything
// else by proof rather than by guess.
//
// A writer makes its temporary under a name of an exact form (NameForm) and
// holds an open-file-description lock on it (a folder: on a marker file inside)
// for as long as it uses it. A sweep removes only an entry of that exact form,
// of the right type, owned by the user, reached without following a link or
// entering another mount, whose lock it can take: a held lock means a live
// writer, whatever process or pid namespace holds it. A lock taken on one
// machine says nothing to another, so on a file system shared over a network
// the sweeps remove nothing; where the file system cannot lock, writers go on
// without a lock and sweeps remove nothing either.
//
//   const auto form = base::NameForm::beside("out/speech.wav", ".", ".", ".tmp");
//   base::remove_abandoned_files("out", form);            // killed runs' leftovers
//   auto claim = base::ClaimedFile::create("out", form, O_WRONLY, 0666);
//   ... write through claim->duplicate(), rename claim->path() into place ...
//   // the lock goes with the claim, after the rename
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/held_name.hpp"
#include "base/unique_fd.hpp"

namespace base {

// Names "<prefix><pid>-<16 lower-case hex digits><suffix>": the process id
// for people reading a folder, the random stamp for uniqueness. Liveness never
// comes from the pid (it means nothing in another pid namespace or on another
// machine sharing the folder).
struct NameForm {
  std::string prefix;
  std::string suffix;

  // A fresh name of this form (this process's id, a random stamp).
  [[nodiscard]] std::string make() const;
  // True only for a name of exactly this form: 1 to 10 decimal digits without
  // a leading zero, '-', exactly 16 digits 0-9a-f, then the suffix.
  [[nodiscard]] bool matches(std::string_view name) const noexcept;

  // The form of the temporaries beside `output` (made in its folder):
  // "<lead><output's file name><mid>", the pid and stamp, then `suffix`. Where
  // such a name could pass the longest name the folder's file system takes,
  // the output's name in it is shortened (its start, cut at a UTF-8 character
  // boundary, then '~' and 16 hex digits of a digest of the whole name), so
  // that any name the file system takes can be an output, and the form still
  // belongs to that output alone. Forms of shorter names are the plain ones.
  [[nodiscard]] static NameForm beside(const std::filesystem::path& output, std::string_view lead, std::string_view mid,
                                       std::string_view suffix);
  // The same for a folder whose names take at most `name_max` bytes.
  [[nodiscard]] static NameForm beside(std::string_view output_name, std::string_view lead, std::string_view mid,
                                       std::string_view suffix, std::size_t name_max);
};

// The file inside a claimed folder whose lock stands for the folder.
inline constexpr std::string_view kClaimMarker = ".velmur-claim";

// A regular file this process created new and holds locked.
class ClaimedFile {
 public:
  // Creates a file of `form` in `dir` (O_CREAT | O_EXCL | O_NOFOLLOW, plus
  // `open_flags`' access mode) and write-locks it. A name a sweep took in the
  // moment between creating and locking is given up for a fresh one. The
  // error is the system's cause of a failed create.
  [[nodiscard]] static std::expected<ClaimedFile, std::error_code> create(const std::filesystem::path& dir,
                                                                          const NameForm& form, int open_flags,
                                                                          mode_t mode);

  ClaimedFile(ClaimedFile&& other) noexcept = default;
  ClaimedFile& operator=(ClaimedFile&& other) noexcept = default;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  // Lets go of the lock; the file stays (renamed into place or removed by the owner).
  ~ClaimedFile() = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The locked descriptor. Write through duplicate(): closing that reports
  // the write's errors while this one keeps the lock.
  int fd() const noexcept { return fd_.get(); }
  // A second descriptor of the same open file, closed on exec: a program
  // started during the write must not inherit it, or the lock would outlive
  // the writer and no sweep would take its leftover. Negative on failure (errno).
  [[nodiscard]] UniqueFd duplicate() const noexcept;
  // False where the file system has no locks: then nothing sweeps it either.
  bool is_locked() const noexcept { return is_locked_; }
  // Lets go of the lock now (after the rename into place or the removal).
  void release() noexcept;
  // Removes the file while its name still means the file held (never what
  // took the name meanwhile), then lets go of the lock.
  void remove() noexcept;

 private:
  friend class ClaimedFolder;
  ClaimedFile(std::filesystem::path path, int fd, bool is_locked);
  std::filesystem::path path_;
  UniqueFd fd_;
  bool is_locked_ = false;
  HeldName held_;  // the file made, as its name must still mean it at remove()
};

// A folder this process created new, with a locked marker file inside.
class ClaimedFolder {
 public:
  [[nodiscard]] static std::expected<ClaimedFolder, std::error_code> create(const std::filesystem::path& dir,
                                                                            const NameForm& form, mode_t mode = 0777);

  ClaimedFolder(ClaimedFolder&& other) noexcept = default;
  ClaimedFolder& operator=(ClaimedFolder&& other) noexcept = default;
  // Lets go of the lock; the folder stays.
  ~ClaimedFolder() = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_locked() const noexcept { return marker_.is_locked(); }
  // Removes the marker (while its name still means it), lock still held, so
  // that the folder holds only what was written into it. From then on no
  // sweep takes the folder: a process killed before it is in place leaves it
  // for good. Where that matters, write into a folder inside the claimed one
  // and rename that into place while the claim holds.
  void drop_marker() noexcept;
  // Removes the folder with everything in it, lock still held: only while
  // its name still means the folder made, and never entering another mount
  // (a folder of the user's bound inside stays as it is). The marker goes
  // last, once all else has: a process killed meanwhile, or what cannot go (a
  // mount inside), leaves a folder that a later sweep takes.
  void remove() noexcept;

 private:
  ClaimedFolder(std::filesystem::path path, ClaimedFile marker, const struct stat& made);
  std::filesystem::path path_;
  ClaimedFile marker_;
  HeldName held_;  // the folder made, as its name must still mean it at remove()

 public:
  // Takes over the folders of `form` in `folder` whose writers were killed,
  // to finish or undo their work: folders of the user's own, not links nor
  // mounts, that hold their marker, whose lock it takes and then holds as
  // create() does (so a live writer keeps its folder, and of two takers one
  // gets it). An empty folder of the form without a marker (a writer killed
  // before it made one) is removed, as the sweep removes it. On a file
  // system shared over a network (or one not known to be local) none is taken.
  [[nodiscard]] static std::vector<ClaimedFolder> take_over_abandoned(const std::filesystem::path& folder,
                                                                       const NameForm& form);
};

// Removes from `folder` the regular files named in `form` that are the user's
// own (not reached through a link) and whose lock can be taken. Failures are
// ignored: what cannot be removed now stays for the next sweep. On a file
// system shared over a network (or one not known to be local) nothing goes.
void remove_abandoned_files(const std::filesystem::path& folder, const NameForm& form);

// Removes, with their contents, the folders named in `form` that are the
// user's own and hold a marker (a regular file of the user's, not a link)
// whose lock can be taken. Links inside are removed, never followed; a mount
// (inside, or a folder bound at the name) is neither entered nor emptied; a
// folder inside of the user's that they may not list, enter or write is given
// the owner's permissions to be emptied (ClaimedFolder::remove does the same). A
// folder of the form that is empty (a writer killed before it made its
// marker) is removed with rmdir, which takes nothing else. The marker goes
// last, once all else has, so that a folder a sweep could not empty (or was
// killed emptying) stays one the next sweep takes. On a file system shared
// over a network (or one not known to be local) nothing goes.
void remove_abandoned_folders(const std::filesystem::path& folder, const NameForm& form);

namespace detail {

// Which mount an entry lives on: its file system's device and, where the
// kernel tells it (Linux 5.8), the mount's id. Two places are one mount when
// their devices agree and, where both mount ids are known, those agree too (a
// bind mount shares its device with the folder it shows). Made from a stat
// ({dev, mount id}) or from /proc/self/mountinfo's fields ({mount id, major,
// minor}).
struct Place {
  dev_t dev = 0;
  std::optional<uint64_t> mount_id;

  Place() = default;
  Place(dev_t device, std::optional<uint64_t> id = std::nullopt) : dev(device), mount_id(id) {}
  Place(std::optional<uint64_t> id, unsigned major, unsigned minor);
};

// True when, by the mountinfo text given, the file system at `place` is one
// whose locks this machine alone decides: not shared over a network (NFS,
// SMB, Ceph, any FUSE and the like; see the table), whatever its options.
// False too when no line names it: a sweep that cannot tell removes nothing.
// With a mount id its own line decides, else every line of its device.
[[nodiscard]] bool is_local_file_system(std::string_view mountinfo, const Place& place);

[[nodiscard]] bool is_same_mount(const Place& a, const Place& b) noexcept;

// The sweeps with the mount table read from `mountinfo` (tests give their own).
void remove_abandoned_files(const std::filesystem::path& folder, const NameForm& form,
                            const std::filesystem::path& mountinfo);
void remove_abandoned_folders(const std::filesystem::path& folder, const NameForm& form,
                              const std::filesystem::path& mountinfo);

}  // namespace detail

}  // namespace base
