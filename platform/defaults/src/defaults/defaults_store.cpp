/*
 * Stores one domain's defaults as a single JSON object file. Each read takes a shared flock on a
 * sibling ".lock" file and parses the whole file. Each change takes an exclusive flock, reads the
 * object, applies a callback and writes the result to a claimed temporary that is renamed over the
 * file. The lock lives in its own file because rename gives the data file a new inode, and a lock
 * held on the old one would not cover the new file. Dates are kept as an object {"date": seconds}
 * with seconds stored as a double.
 */
#include "defaults/defaults_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/abandoned.hpp"

namespace defaults {
namespace {

using nlohmann::json;

// Reads errno when called, so callers build the message before close or remove can overwrite
// errno.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("could not {} \"{}\": {}", what, path.string(), std::strerror(errno));
}

// Holds an flock for the lifetime of the object.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, int operation) {
    // O_CREAT makes the lock file on first use; O_NOFOLLOW refuses a symbolic link at the lock
    // path.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // A wait interrupted by a signal is retried. Any other error leaves fd_ at -1, so held()
    // reports false.
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::filesystem::path lock_path(const std::filesystem::path& file) {
  auto p = file;
  p += ".lock";
  return p;
}

// The stored object, or an empty one when the file is missing or not a JSON object.
json read_object(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing file reads as an empty object, so the first write creates a file holding only the
  // new key.
  if (fd < 0) return json::object();
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR retries the read. End of file or any other error ends the loop, and whatever text was
    // read goes to the parser.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return json::object();
  return value;
}

// The temporary a write renames over the file: "<domain>.json.<pid>-<16 hex
// digits>" (a long name shortened to fit), claimed while it is written so that
// the next write removes what a killed writer left and never a live writer's.
base::NameForm temporary_form(const std::filesystem::path& file) { return base::NameForm::beside(file, "", ".", ""); }

std::expected<void, std::string> write_object(const std::filesystem::path& dir, const std::filesystem::path& file,
                                              const json& value) {
  std::string text = value.dump(2) + "\n";
  const base::NameForm form = temporary_form(file);
  base::remove_abandoned_files(dir, form);
  // The temporary is created in dir, the folder that holds file, so the later rename stays inside
  // one file system.
  auto claim = base::ClaimedFile::create(dir, form, O_WRONLY, 0600);
  if (!claim) {
    // The claim reports an error_code; its value goes into errno so that errno_text can describe
    // it.
    errno = claim.error().value();
    return std::unexpected(errno_text("create a file in", dir));
  }
  const std::filesystem::path& tmp = claim->path();
  // Written through a descriptor of its own, whose close reports a deferred
  // write error while the claim keeps the lock up to the rename.
  int fd = claim->duplicate().release();
  if (fd < 0) {
    auto err = errno_text("write", tmp);
    claim->remove();
    return std::unexpected(err);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as an error so that the loop cannot spin forever.
    if (n <= 0) {
      auto err = errno_text("write", tmp);
      ::close(fd);
      claim->remove();
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before the rename, so the name never points at contents still unwritten. close is
  // checked because it can report a write error deferred until then.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = errno_text("write", tmp);
    claim->remove();
    return std::unexpected(err);
  }
  // rename swaps the name in one step: a reader sees either the old file or the new one.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    auto err = errno_text("replace", file);
    claim->remove();
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, std::string> update(const std::filesystem::path& dir, const std::filesystem::path& file,
                                        const std::function<void(json&)>& change) {
  // The exclusive lock spans read, change and write, so two updaters are serialized and the second
  // one starts from the first one's result.
  FileLock lock(lock_path(file), LOCK_EX);
  if (!lock.held()) return std::unexpected(errno_text("lock", lock_path(file)));
  json value = read_object(file);
  change(value);
  return write_object(dir, file, value);
}

std::optional<json> read_value(const std::filesystem::path& file, std::string_view key) {
  FileLock lock(lock_path(file), LOCK_SH);
  // The whole file is parsed even to read one key.
  json value = read_object(file);
  auto it = value.find(std::string(key));
  if (it == value.end()) return std::nullopt;
  return *it;
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("could not create \"{}\": {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

bool is_valid_domain(std::string_view domain) noexcept {
  // The domain becomes a file name. The character set rules out '/', and refusing a leading '.'
  // rules out "." and "..", so "com.example.app" passes and "../x" fails.
  if (domain.empty() || domain.size() > 255 || domain.front() == '.') return false;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path DefaultsStore::default_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored. Without HOME the folder falls back to "/.config".
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".config";
  }
  return base / "velmur" / "defaults";
}

std::expected<DefaultsStore, std::string> DefaultsStore::open(std::string_view domain, std::filesystem::path dir) {
  if (!is_valid_domain(domain)) {
    return std::unexpected(fmt::format(
        "defaults domain \"{}\" is not valid; use letters, digits, '.', '-' and '_', not starting with '.'", domain));
  }
  // The folder is created when the store opens; the data file itself is created by the first
  // write.
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  auto file = dir / (std::string(domain) + ".json");
  return DefaultsStore(std::move(dir), std::move(file));
}

std::optional<std::string> DefaultsStore::string(std::string_view key) const {
  auto value = read_value(file_, key);
  // A key holding a number, an object or any other non-string reads as nothing.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Clock::time_point> DefaultsStore::date(std::string_view key) const {
  auto value = read_value(file_, key);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("date");
  if (it == value->end() || !it->is_number()) return std::nullopt;
  // The clock's ticks as a double first (the product duration_cast forms), then
  // refused where its integer cannot hold them: an out-of-range cast is undefined.
  const std::chrono::duration<double, Clock::period> ticks = std::chrono::duration<double>(it->get<double>());
  constexpr double kTicksEnd = 0x1p63;  // 2^63: Clock::rep holds [-2^63, 2^63)
  static_assert(std::numeric_limits<Clock::rep>::digits == 63);
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(ticks.count() >= -kTicksEnd && ticks.count() < kTicksEnd)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ticks));
}

// True for a value of any type, including one that string() or date() would read as nothing.
bool DefaultsStore::contains(std::string_view key) const { return read_value(file_, key).has_value(); }

std::expected<void, std::string> DefaultsStore::set_string(std::string_view key, std::string_view value) const {
  return update(dir_, file_, [&](json& object) { object[std::string(key)] = std::string(value); });
}

std::expected<void, std::string> DefaultsStore::set_date(std::string_view key, Clock::time_point when) const {
  // Kept as double seconds, so for present-day times parts of a microsecond may round away.
  double seconds = std::chrono::duration<double>(when.time_since_epoch()).count();
  return update(dir_, file_, [&](json& object) { object[std::string(key)] = json{{"date", seconds}}; });
}

std::expected<void, std::string> DefaultsStore::remove(std::string_view key) const {
  // Erasing an absent key changes nothing in the object, but the file is still rewritten.
  return update(dir_, file_, [&](json& object) { object.erase(std::string(key)); });
}

}  // namespace defaults
