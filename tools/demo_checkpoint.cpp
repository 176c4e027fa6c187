#include "demo_checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/held_name.hpp"
#include "base/rename_no_replace.hpp"
#include "base/unique_fd.hpp"
#include "tensor/error.hpp"

namespace vtts::demo {
namespace fs = std::filesystem;
using checkpoint_gen::CheckpointSpec;

namespace {

// The demo inside its sibling, and the former folder inside an aside.
constexpr const char* kDemo = "demo";
constexpr const char* kOld = "old";

constexpr std::string_view kStepNames[] = {
    "",           "sweep",           "take over",          "listed",   "create sibling", "write", "create aside",
    "move aside", "remove old file", "remove old folders", "put back", "remove aside",   "place", "remove sibling",
};
static_assert(std::size(kStepNames) == static_cast<std::size_t>(Step::kRemoveSibling) + 1);

// Reads up to buffer.size() bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_up_to(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// True when the open regular file `part` holds the first bytes of the regular
// file `whole`: all of them, or as many as a write cut short left.
bool is_beginning_of(int part, const fs::path& whole) {
  const base::UniqueFd b(::open(whole.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sa {}, sb {};
  if (b.get() < 0 || ::fstat(part, &sa) != 0 || ::fstat(b.get(), &sb) != 0 || !S_ISREG(sa.st_mode) ||
      !S_ISREG(sb.st_mode) || sa.st_size > sb.st_size)
    return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    const ssize_t n = read_up_to(part, x);
    if (n <= 0) return n == 0;
    const auto size = static_cast<std::size_t>(n);
    if (read_up_to(b.get(), std::span(y).first(size)) != n || std::memcmp(x.data(), y.data(), size) != 0) return false;
  }
}

// The same for the file at `part`, not followed if it is a link.
bool is_beginning_of(const fs::path& part, const fs::path& whole) {
  const base::UniqueFd a(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return a.get() >= 0 && is_beginning_of(a.get(), whole);
}

bool is_gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The folder `relative` below the open folder `at`, reached without following a link.
base::UniqueFd open_below(int at, const fs::path& relative) {
  base::UniqueFd fd(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  for (const fs::path& part : relative) {
    if (fd.get() < 0) break;
    fd = base::UniqueFd(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

std::unexpected<tensor::Error> not_a_demo(const fs::path& dir, std::string_view found) {
  return std::unexpected(
      tensor::Error::io(tensor::IoError(tensor::IoCategory::InvalidInput,
                                        fmt::format("not a demo checkpoint written by velmur-say ({}); move it away, "
                                                    "or give a checkpoint folder with -m",
                                                    found)))
          .with_path(dir));
}

std::unexpected<tensor::Error> io_failure(const fs::path& dir, int code, std::string what) {
  return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(code, std::move(what))).with_path(dir));
}

// The claimed sibling a run writes the demo into (as kDemo inside it).
struct Sibling {
  base::ClaimedFolder claim;
  base::UniqueFd fd;  // the sibling itself, opened while the claim is held
  fs::path demo() const { return claim.path() / kDemo; }
};

// What became of the former folder in an aside.
struct Settled {
  enum Outcome { kEmptied, kPutBack, kStays } outcome = kEmptied;
  std::string found;  // what in it is not the demo's (kPutBack, kStays)
  int code = 0;       // why it could not go back (kStays)
};

// One run's view of the folder and the demo.
class Run {
 public:
  Run(const fs::path& dir, const Hooks& hooks)
      : dir_(dir), parent_(dir.parent_path()), spec_(demo_spec()), files_(demo_files(spec_)),
        siblings_(sibling_form(dir)), asides_(aside_form(dir)), hooks_(hooks) {
    for (const fs::path& f : files_)
      if (f.has_parent_path() && std::ranges::find(folders_, f.parent_path()) == folders_.end())
        folders_.push_back(f.parent_path());
  }

  tensor::Result<fs::path> run() {
    // What killed runs left beside the name is dealt with whatever stands there.
    sweep();
    std::vector<base::ClaimedFolder> asides = take_over_asides();
    if (asides.empty() && unmarked_leftovers().empty()) {
      if (is_complete(dir_)) return dir_;
      // Only a demo cut short gives way; a folder or file of the user's by
      // that name stays. What the names show is refused before anything is written.
      if (auto foreign = foreign_entry(dir_, nullptr)) return not_a_demo(dir_, *foreign);
    }
    const base::UniqueFd turn = wait_for_turn();
    sweep();
    for (auto& aside : take_over_asides()) asides.push_back(std::move(aside));
    const std::vector<fs::path> leftovers = unmarked_leftovers();
    // The run before this one may have put its demo in place, or failed.
    const bool is_in_place = is_complete(dir_);
    const auto foreign = is_in_place ? std::nullopt : foreign_entry(dir_, nullptr);
    if (asides.empty() && leftovers.empty()) {
      if (is_in_place) return dir_;
      if (foreign) return not_a_demo(dir_, *foreign);
    }
    // A fresh demo, to put in place and to tell what beside it is the demo's.
    if (!is_in_place && !foreign)
      tell(fmt::format("writing a demo checkpoint of random weights to {} ...", dir_.string()));
    at(Step::kCreateSibling);
    auto claim = base::ClaimedFolder::create(parent_, siblings_);
    if (!claim) return io_failure(dir_, claim.error().value(), "cannot create a folder beside it");
    Sibling sibling{std::move(*claim), base::UniqueFd(-1)};
    sibling.fd = base::UniqueFd(::open(sibling.claim.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at(Step::kWrite);
    if (auto files = checkpoint_gen::write_checkpoint(sibling.demo(), spec_); !files) {
      discard(sibling);
      return std::unexpected(files.error());
    }
    for (auto& aside : asides) finish(aside, sibling.demo());
    for (const fs::path& leftover : leftovers) remove_leftover(leftover, sibling.demo());
    if (auto placed = put_in_place(sibling); !placed) {
      discard(sibling);
      return std::unexpected(placed.error());
    }
    return dir_;
  }

 private:
  void at(Step step) const {
    if (hooks_.at_step) hooks_.at_step(step);
  }

  void tell(std::string_view line) const {
    if (hooks_.tell) hooks_.tell(line);
    else fmt::print(stderr, "{}\n", line);
  }

  // Every file the demo writes is there. A folder cut short by an older version
  // that wrote in place (a full disk, a kill) lacks the later ones.
  bool is_complete(const fs::path& dir) const {
    std::error_code ec;
    return std::ranges::all_of(files_, [&](const fs::path& f) { return fs::is_regular_file(dir / f, ec); });
  }

  // The first thing at `dir` the demo did not write, said for the user; nothing
  // when all there is the demo's (or nothing is there). The demo writes regular
  // files of the user's, no links, by the names of demo_files() in the folders
  // it makes. With `demo`, a fresh copy of it, each file must also hold the
  // bytes of its namesake there or a beginning of them (a write cut short).
  // What goes while it is read (another run moving the folder aside) was
  // never there.
  std::optional<std::string> foreign_entry(const fs::path& dir, const fs::path* demo) const {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
      return errno == ENOENT ? std::nullopt : std::optional(fmt::format("it cannot be read: {}", std::strerror(errno)));
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(dir, ec);
      const bool dangles = !fs::exists(fs::status(dir, ec));
      return fmt::format("it is a link to {}{}", target.string(), dangles ? ", which does not exist" : "");
    }
    if (S_ISREG(st.st_mode)) return "it is a file, not a folder";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    return foreign_below(dir, {}, demo);
  }

  // The same for the folder `relative` in `dir`, entry by entry in the order listed.
  std::optional<std::string> foreign_below(const fs::path& dir, const fs::path& relative,
                                           const fs::path* demo) const {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(dir / relative, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename());
    if (ec && ec.value() == ENOENT) return std::nullopt;
    if (ec) return fmt::format("it cannot be read: {}", ec.message());
    at(Step::kListed);
    for (const fs::path& name : names) {
      const fs::path entry = relative / name;
      const fs::path path = dir / entry;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fmt::format("its {} cannot be read: {}", entry.string(), std::strerror(errno));
      }
      if (S_ISLNK(st.st_mode)) return fmt::format("its {} is a link", entry.string());
      if (st.st_uid != ::geteuid()) return fmt::format("its {} belongs to another user", entry.string());
      if (S_ISDIR(st.st_mode) && std::ranges::find(folders_, entry) != folders_.end()) {
        if (auto found = foreign_below(dir, entry, demo)) return found;
        continue;
      }
      if (!S_ISREG(st.st_mode) || std::ranges::find(files_, entry) == files_.end())
        return fmt::format("it holds other files, such as {}", entry.string());
      if (demo && !is_beginning_of(path, *demo / entry) && !is_gone(path))
        return fmt::format("its {} is not the file the demo writes", entry.string());
    }
    return std::nullopt;
  }

  // Removes from `dir` the files the demo writes whose bytes are its own, or a
  // beginning of them, then its folders if that left them empty. Each file is
  // compared through a descriptor opened below `dir` without following a link,
  // and its name goes only while it still means the file compared. Anything
  // else stays, and so does every folder holding it. Returns the cause of the
  // first removal that failed (0: none).
  int remove_demo_files(const fs::path& dir, const fs::path& demo) const {
    const base::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) return errno == ENOENT ? 0 : errno;
    int failure = 0;
    for (const fs::path& f : files_) {
      const base::UniqueFd in = open_below(top.get(), f.parent_path());
      if (in.get() < 0) continue;
      const std::string name = f.filename().native();
      const base::UniqueFd file(::openat(in.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
          !is_beginning_of(file.get(), demo / f))
        continue;
      at(Step::kRemoveOldFile);
      if (!base::name_still_means(in.get(), name.c_str(), file.get())) continue;
      if (::unlinkat(in.get(), name.c_str(), 0) != 0 && errno != ENOENT && failure == 0) failure = errno;
    }
    at(Step::kRemoveOldFolders);
    for (const fs::path& f : folders_) ::unlinkat(top.get(), f.c_str(), AT_REMOVEDIR);
    ::rmdir(dir.c_str());
    return failure;
  }

  // Runs that write the demo in one folder take turns, by a lock on the
  // folder itself: the later one then finds the demo in place instead of
  // replacing it beside the other. Where the folder cannot be locked (a
  // network file system) no turns are taken, and the renames' own checks
  // keep the runs apart.
  base::UniqueFd wait_for_turn() const {
    base::UniqueFd fd(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) return base::UniqueFd(-1);
    tell(fmt::format("velmur-say: another run is writing the demo checkpoint {}; waiting for it", dir_.string()));
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    return locked == 0 ? std::move(fd) : base::UniqueFd(-1);
  }

  // The siblings of killed runs go whole, by their claims.
  void sweep() const {
    at(Step::kSweep);
    base::remove_abandoned_folders(parent_, siblings_);
  }

  // The asides of killed runs, now this run's. Those that hold nothing more
  // go now; the others need a fresh demo to tell what in them is the demo's.
  std::vector<base::ClaimedFolder> take_over_asides() const {
    at(Step::kTakeOver);
    auto taken = base::ClaimedFolder::take_over_abandoned(parent_, asides_);
    std::erase_if(taken, [&](base::ClaimedFolder& aside) {
      if (!is_gone(aside.path() / kOld)) return false;
      at(Step::kRemoveAside);
      aside.remove();
      return true;
    });
    return taken;
  }

  // Empties the claimed `aside` of the former folder in it: the demo's files
  // go, as checked against the fresh demo at `fresh`; anything else goes back
  // to the demo's name if nothing took it meanwhile, else stays.
  Settled settle(const base::ClaimedFolder& aside, const fs::path& fresh) const {
    const fs::path old = aside.path() / kOld;
    if (is_gone(old)) return {};
    auto found = foreign_entry(old, &fresh);
    if (!found) {
      const int failure = remove_demo_files(old, fresh);
      if (is_gone(old)) return {};
      // Something came meanwhile, or a file would not go.
      found = foreign_entry(old, &fresh);
      if (!found) found = fmt::format("it cannot be emptied: {}", std::strerror(failure != 0 ? failure : ENOTEMPTY));
    }
    at(Step::kPutBack);
    if (const int code = base::rename_no_replace(old, dir_).value(); code != 0)
      return {Settled::kStays, *found, code};
    return {Settled::kPutBack, *found};
  }

  // Finishes the work of a killed run on the aside it left, now this run's.
  void finish(base::ClaimedFolder& aside, const fs::path& fresh) const {
    const fs::path old = aside.path() / kOld;
    const Settled settled = settle(aside, fresh);
    if (settled.outcome == Settled::kStays) {
      // The claim goes with this run: the next one tries again.
      tell(fmt::format("velmur-say: {} is what stood at {} when a run was cut short replacing it ({}); it cannot go "
                       "back ({}): move it where you want it",
                       old.string(), dir_.string(), settled.found, std::strerror(settled.code)));
      return;
    }
    if (settled.outcome == Settled::kPutBack)
      tell(fmt::format("velmur-say: {} is back in place from {}, where a run cut short had moved it", dir_.string(),
                       old.string()));
    at(Step::kRemoveAside);
    aside.remove();
  }

  // Folders of the sibling form without a marker that hold nothing but files
  // by the demo's names, at their top or in old/: what earlier versions left
  // when they were killed, since they dropped the marker before the rename
  // (a whole demo) and kept the folder cut short in an unmarked sibling while
  // they emptied it. Only the bytes tell them from a look-alike of the user's.
  std::vector<fs::path> unmarked_leftovers() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      struct stat st {};
      if (!siblings_.matches(path.filename().native()) || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid() || !is_gone(path / base::kClaimMarker))
        continue;
      // Empty, it is the sweep's (or a live run's, about to make its marker).
      std::error_code listed;
      if (fs::is_empty(path, listed) || listed) continue;
      if (!foreign_entry(files_of(path), nullptr)) found.push_back(path);
    }
    return found;
  }

  // Where the files are in such a folder: in old/ when that is all it holds.
  static fs::path files_of(const fs::path& leftover) {
    std::error_code ec;
    fs::directory_iterator it(leftover, ec);
    const bool is_only_old = !ec && it != fs::directory_iterator() && it->path().filename() == kOld &&
                             fs::is_directory(it->symlink_status(ec)) && it.increment(ec) == fs::directory_iterator();
    if (!is_only_old || ec) return leftover;
    return leftover / kOld;
  }

  // Removes such a folder file by file where its bytes are the demo's, or
  // beginnings of them; otherwise it stays, and the user is told why.
  void remove_leftover(const fs::path& leftover, const fs::path& fresh) const {
    const fs::path files = files_of(leftover);
    if (auto found = foreign_entry(files, &fresh)) {
      tell(fmt::format("velmur-say: {} is left as it is: it looks like what a run cut short left, but {}",
                       leftover.string(), *found));
      return;
    }
    (void)remove_demo_files(files, fresh);
    ::rmdir(leftover.c_str());
  }

  // Puts the fresh demo of `sibling` in place at the demo's name, while the
  // sibling's claim is held. A demo cut short there gives way only if all of
  // it is the demo's at the moment it goes: it is moved into a claimed aside
  // first and checked again there, so that nothing the user puts into it
  // meanwhile is lost (it goes back then, as it was).
  tensor::Result<void> put_in_place(Sibling& sibling) {
    const fs::path fresh = sibling.demo();
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) == 0) {
      // Another run in the same folder finished first: its demo serves (and may be loading).
      if (is_complete(dir_)) {
        discard(sibling);
        return {};
      }
      if (auto foreign = foreign_entry(dir_, &fresh)) return not_a_demo(dir_, *foreign);
      at(Step::kCreateAside);
      auto aside = base::ClaimedFolder::create(parent_, asides_);
      if (!aside) return io_failure(dir_, aside.error().value(), "cannot create a folder beside it");
      const fs::path old = aside->path() / kOld;
      at(Step::kMoveAside);
      if (::rename(dir_.c_str(), old.c_str()) != 0) {
        const int code = errno;
        aside->remove();
        // Gone meanwhile: another run put its own demo in place or moved this one aside.
        if (code != ENOENT) return io_failure(dir_, code, "move it aside to " + old.string());
      } else {
        const Settled settled = settle(*aside, fresh);
        if (settled.outcome == Settled::kStays)
          return not_a_demo(dir_, fmt::format("{}; it could not go back ({}), and stays in {}: move it back from there",
                                              settled.found, std::strerror(settled.code), old.string()));
        at(Step::kRemoveAside);
        aside->remove();
        if (settled.outcome == Settled::kPutBack) return not_a_demo(dir_, settled.found);
      }
    }
    at(Step::kPlace);
    if (const int code = base::rename_no_replace(fresh, dir_).value(); code != 0) {
      // Another run in the same folder finished first: its demo serves.
      if (is_complete(dir_)) {
        discard(sibling);
        return {};
      }
      return io_failure(dir_, code, "rename " + fresh.string() + " into place");
    }
    // Only the marker is left in the sibling now.
    at(Step::kRemoveSibling);
    sibling.claim.remove();
    return {};
  }

  // Removes the sibling with what was written in it. The demo's files go
  // first, through the sibling as it was made (never a link), so that the
  // marker goes last: a run killed meanwhile leaves the sibling marked, for
  // the next sweep, never unmarked with a part of the demo in it.
  void discard(Sibling& sibling) const {
    at(Step::kRemoveSibling);
    if (sibling.fd.get() >= 0) {
      if (const base::UniqueFd demo = open_below(sibling.fd.get(), kDemo); demo.get() >= 0) {
        for (const fs::path& f : files_)
          if (const base::UniqueFd in = open_below(demo.get(), f.parent_path()); in.get() >= 0)
            ::unlinkat(in.get(), f.filename().c_str(), 0);
        for (const fs::path& f : folders_) ::unlinkat(demo.get(), f.c_str(), AT_REMOVEDIR);
        ::unlinkat(sibling.fd.get(), kDemo, AT_REMOVEDIR);
      }
    }
    sibling.claim.remove();
  }

  fs::path dir_;
  fs::path parent_;
  CheckpointSpec spec_;
  std::vector<fs::path> files_;
  std::vector<fs::path> folders_;  // the folders the demo makes (voices/), relative to its own
  base::NameForm siblings_;
  base::NameForm asides_;
  const Hooks& hooks_;
};

}  // namespace

std::string_view to_string(Step step) noexcept {
  const auto i = static_cast<std::size_t>(step);
  return i < std::size(kStepNames) ? kStepNames[i] : "?";
}

CheckpointSpec demo_spec() {
  auto spec = checkpoint_gen::tiny();
  // Random weights have no sense of an ending: let every chunk run to its frame budget.
  spec.eos_threshold = 1e30f;
  spec.tokenizer_json = checkpoint_gen::unigram_tokenizer_json();
  return spec;
}

std::vector<fs::path> demo_files(const CheckpointSpec& spec) {
  std::vector<fs::path> files{"config.json", "model.safetensors", "tokenizer.json"};
  for (const auto& [name, type] : spec.gguf) files.emplace_back(name);
  for (const auto& voice : spec.voices) files.push_back(fs::path("voices") / (voice.name + ".safetensors"));
  return files;
}

// Both hidden, beside the demo's name (one file system, so renames between
// them are atomic), and of forms no sweep confuses: a sibling is claimed for
// as long as it matters and the sweep takes it whole; an aside may hold what
// stood at the name, so only a run that takes it over empties it, by content.
base::NameForm sibling_form(const fs::path& dir) { return base::NameForm::beside(dir, ".", ".", ".tmp"); }
base::NameForm aside_form(const fs::path& dir) { return base::NameForm::beside(dir, ".", ".", ".aside"); }

tensor::Result<fs::path> demo_checkpoint(const fs::path& dir, const Hooks& hooks) { return Run(dir, hooks).run(); }

}  // namespace vtts::demo
