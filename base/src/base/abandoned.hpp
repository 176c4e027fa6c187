#pragma once
// Temporaries that a killed process leaves behind, told apart from everything
// else by proof rather than by guess.
//
// A writer makes its temporary under a name of an exact form (NameForm) and
// holds an open-file-description lock on it (a folder: on a marker file inside)
// for as long as it uses it. A sweep removes only an entry of that exact form,
// of the right type, owned by the user, reached without following a link, whose
// lock it can take: a held lock means a live writer, whatever process, pid
// namespace or machine holds it. Where the file system cannot lock, writers go
// on without a lock and sweeps remove nothing.
//
//   const base::NameForm form{".speech.wav.", ".tmp"};
//   base::remove_abandoned_files(dir, form);             // killed runs' leftovers
//   auto claim = base::ClaimedFile::create(dir, form, O_WRONLY, 0666);
//   ... write through dup(claim->fd()), rename claim->path() into place ...
//   // the lock goes with the claim, after the rename
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
  // The locked descriptor. Write through a dup() of it: closing that reports
  // the write's errors while this one keeps the lock.
  int fd() const noexcept { return fd_.get(); }
  // False where the file system has no locks: then nothing sweeps it either.
  bool is_locked() const noexcept { return is_locked_; }
  // Lets go of the lock now (after the rename into place or the removal).
  void release() noexcept;

 private:
  friend class ClaimedFolder;
  ClaimedFile(std::filesystem::path path, int fd, bool is_locked) : path_(std::move(path)), fd_(fd), is_locked_(is_locked) {}
  std::filesystem::path path_;
  UniqueFd fd_;
  bool is_locked_ = false;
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
  // Removes the marker, lock still held, so that the folder holds only what
  // was written into it: just before it is renamed into place. From then on
  // no sweep takes the folder.
  void drop_marker() noexcept;
  // Removes the folder with everything in it, lock still held.
  void remove() noexcept;

 private:
  ClaimedFolder(std::filesystem::path path, ClaimedFile marker) : path_(std::move(path)), marker_(std::move(marker)) {}
  std::filesystem::path path_;
  ClaimedFile marker_;
};

// True when, by the /proc/self/mountinfo text given, the file system of device
// `major`:`minor` keeps its locks on this machine only, so that a lock taken
// here says nothing of a writer on another machine sharing it: NFS mounted
// with local locks (`nolock`, `local_lock=posix|all`), CIFS without byte-range
// locks (`nobrl`), and FUSE file systems of a network kind (`fuse.*`, whose
// daemon may keep no shared locks). The sweeps remove nothing there.
[[nodiscard]] bool locks_are_local_only(std::string_view mountinfo, unsigned major, unsigned minor);

// Removes from `folder` the regular files named in `form` that are the user's
// own (not reached through a link) and whose lock can be taken. Failures are
// ignored: what cannot be removed now stays for the next sweep.
void remove_abandoned_files(const std::filesystem::path& folder, const NameForm& form);

// Removes, with their contents, the folders named in `form` that are the
// user's own and hold a marker (a regular file of the user's, not a link)
// whose lock can be taken. Links inside are removed, never followed.
void remove_abandoned_folders(const std::filesystem::path& folder, const NameForm& form);

}  // namespace base
