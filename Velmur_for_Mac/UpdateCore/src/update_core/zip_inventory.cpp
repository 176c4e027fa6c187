/*
 * Checks a downloaded update archive's ZIP structure from its raw bytes before anything is
 * extracted, reading only the tail window, the central directory and each entry's fixed local
 * header and name. validate finds the end record in the last 65557 bytes and checks its counts
 * against the directory's position and size. It then walks the central directory one record at a
 * time: each name is vetted, normalised and deduplicated, and each local header must agree with
 * its record and place its data before the directory. The set of normalised names finally decides
 * whether both required Info.plist entries exist. Failures of the file itself come back as system
 * failures; every structural refusal is the one layout message.
 */
#include "update_core/zip_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace update_core::ZipInventory {
namespace {

// Every structural refusal carries this one text, so the message alone never tells which rule
// failed.
constexpr std::string_view kLayoutMessage = "The update archive has an unsafe or unexpected layout.";
// An end record with no comment is 22 bytes, so nothing shorter can hold one.
constexpr std::uint64_t kArchiveBytesMin = 22;
constexpr std::uint64_t kArchiveBytesMax = 1073741824;
constexpr std::uint64_t kWindowBytesMax = 65557;  // 22 + the largest comment
// All three limits are inclusive: 1024 entries, a 2097152-byte directory and 1073741824 declared
// uncompressed bytes still pass.
constexpr std::uint32_t kEntriesMax = 1024;
constexpr std::uint32_t kDirectoryBytesMax = 2097152;
constexpr std::uint64_t kUncompressedBytesMax = 1073741824;
// Names must begin with this prefix byte for byte, case included; kRequired is lower case because
// it is compared with normalised names.
constexpr std::string_view kPrefix = "Velmur for Mac.app/";
constexpr std::string_view kRequired[] = {
    "velmur for mac.app/contents/info.plist",
    "velmur for mac.app/contents/plugins/velmur speech provider.appex/contents/info.plist",
};

std::unexpected<UpdateFailure> reject() { return fail_invalid(std::string(kLayoutMessage)); }

// Little-endian reads, as ZIP fields are stored; the caller must make sure the bytes exist.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
bool has_signature(const std::uint8_t* p, std::uint8_t third, std::uint8_t fourth) {
  return p[0] == 0x50 && p[1] == 0x4B && p[2] == third && p[3] == fourth;
}

// Owns one read-only descriptor. The constructor cannot fail, so opened() must be checked before
// size() or read_at(); error() reports the current errno, so it has to run straight after the
// failing call.
class File {
 public:
  explicit File(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<void> opened() const {
    if (fd_ < 0) return error("open");
    return {};
  }
  Result<std::uint64_t> size() const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return error("seek in");
    return static_cast<std::uint64_t>(end);
  }
  // Up to n bytes at offset; fewer only at the end of the file.
  Result<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return error("read");
      // A zero read is the end of the file: the vector is shrunk, and callers compare its size
      // with what they asked for to catch a truncated record.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }

 private:
  std::unexpected<UpdateFailure> error(std::string_view what) const {
    return fail_system(fmt::format("Could not {} \"{}\": {}.", what, path_.string(), std::strerror(errno)));
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

// NFC, then full Unicode lower case; nothing if ICU refuses the text.
std::optional<std::string> normalise(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Both ends' slashes are already gone, so "X/Info.plist/" and "X/Info.plist" normalise alike and
  // collide as duplicates.
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t utf16_length = 0;
  // Sizing pass: with no buffer ICU reports the needed length through U_BUFFER_OVERFLOW_ERROR,
  // which is expected here and cleared before the real conversion; invalid UTF-8 fails either
  // call.
  u_strFromUTF8(nullptr, 0, &utf16_length, name.data(), static_cast<int32_t>(name.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  u_strFromUTF8(utf16.data(), utf16_length, nullptr, name.data(), static_cast<int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Three UTF-16 units per input unit plus one; if composition needed more, ICU would report a
  // failure and the name is refused.
  std::u16string composed(utf16.size() * 3 + 1, u'\0');
  int32_t composed_length = unorm2_normalize(nfc, utf16.data(), utf16_length, composed.data(),
                                             static_cast<int32_t>(composed.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit never takes more than three UTF-8 bytes, so this buffer holds the result.
  std::string utf8(static_cast<std::size_t>(composed_length) * 3 + 1, '\0');
  int32_t utf8_length = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_length, composed.data(), composed_length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  utf8.resize(static_cast<std::size_t>(utf8_length));
  return base::unicode::to_lower(utf8);
}

// True when any slash-separated piece is exactly "." or "..": "a/../b" splits into "a", "..", "b".
// The condition start <= size also visits the last piece, even an empty one after a trailing
// slash.
bool has_dot_piece(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view piece = name.substr(start, slash - start);
    if (piece == "." || piece == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

Result<void> validate(const std::filesystem::path& archive) {
  File file(archive);
  if (auto ok = file.opened(); !ok) return ok;

  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  // Decided from the seek result alone, so an oversized file is refused before any byte is read.
  if (*size < kArchiveBytesMin || *size > kArchiveBytesMax) return reject();

  // The window is the last 65557 bytes, or the whole file when it is shorter: a 1000-byte file
  // gives window_start 0.
  const std::uint64_t window_start = *size - std::min(*size, kWindowBytesMax);
  auto window = file.read_at(window_start, static_cast<std::size_t>(*size - window_start));
  if (!window) return std::unexpected(window.error());
  if (window->size() < 22) return reject();

  // The end record: the last position whose stored comment length reaches
  // exactly to the end of the file.
  std::optional<std::size_t> end_at;
  // Walks backward from the last place a 22-byte record fits, so the latest match wins, and a
  // candidate counts only if its comment length reaches exactly to the end. With a 3-byte comment
  // the record sits at W - 25, and W - 25 + 22 + 3 = W; a stated length of 4 or 2, or bytes after
  // the comment, misses.
  for (std::size_t p = window->size() - 22 + 1; p-- > 0;) {
    const std::uint8_t* r = window->data() + p;
    if (has_signature(r, 0x05, 0x06) && p + 22 + u16(r + 20) == window->size()) {
      end_at = p;
      break;
    }
  }
  if (!end_at) return reject();
  const std::uint8_t* end = window->data() + *end_at;
  const std::uint64_t end_offset = window_start + *end_at;
  // End-record fields read here: this disk (4), directory disk (6), entries on this disk (8),
  // total entries (10), directory size (12) and directory offset (16).
  const std::uint32_t entries = u16(end + 10);
  const std::uint32_t dir_size = u32(end + 12);
  const std::uint64_t dir_offset = u32(end + 16);
  // A single disk, equal counts, 1 to 1024 entries, and a directory that ends exactly where the
  // end record starts, so no bytes may sit between them.
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != entries || entries < 1 || entries > kEntriesMax ||
      dir_size > kDirectoryBytesMax || dir_offset + dir_size != end_offset) {
    return reject();
  }

  // A directory running past the end of the file reads short and is refused by the size
  // comparison.
  auto directory = file.read_at(dir_offset, dir_size);
  if (!directory) return std::unexpected(directory.error());
  if (directory->size() != dir_size) return reject();
  const std::uint8_t* dir = directory->data();

  // Holds normalised names: it catches duplicates and later answers for the required entries.
  std::set<std::string> seen;
  std::uint64_t uncompressed_total = 0;
  std::size_t cursor = 0;
  // Each record is 46 fixed bytes plus its name, extra field and comment; cursor advances by that
  // whole length, so the records must tile the directory.
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (cursor + 46 > dir_size) return reject();
    const std::uint8_t* e = dir + cursor;
    if (!has_signature(e, 0x01, 0x02)) return reject();
    const std::uint16_t flags = u16(e + 8);
    const std::uint16_t method = u16(e + 10);
    const std::uint32_t compressed = u32(e + 20);
    const std::uint32_t uncompressed = u32(e + 24);
    const std::uint16_t name_length = u16(e + 28);
    const std::uint16_t extra_length = u16(e + 30);
    const std::uint16_t comment_length = u16(e + 32);
    // The top byte of the external attributes, whose upper 16 bits carry the Unix file mode when
    // one is set.
    const std::uint8_t mode_high = e[41];
    const std::uint64_t local_offset = u32(e + 42);
    // Flag bit 0 marks encryption; only methods 0 (stored) and 8 (deflated) pass, while bit 3
    // (data descriptor) is allowed.
    if ((flags & 1) != 0 || (method != 0 && method != 8) || name_length == 0) return reject();
    const std::size_t record_end = cursor + 46 + name_length + extra_length + comment_length;
    if (record_end > dir_size) return reject();

    const std::string_view name(reinterpret_cast<const char*>(e + 46), name_length);
    if (!base::utf8::is_valid(name) || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return reject();
    }
    // The prefix is compared byte for byte, so a leading slash or another case of the folder name
    // fails here.
    if (!name.starts_with(kPrefix) || has_dot_piece(name)) return reject();
    if ((mode_high >> 4) == 0xA) return reject();  // a symbolic-link file mode
    // Duplicates are judged after NFC and lower-casing: names that differ only in case,
    // composition or a trailing slash count as one, and a second such name refuses the archive.
    auto normalised = normalise(name);
    if (!normalised || !seen.insert(*normalised).second) return reject();

    // The 30-byte local header must end before the directory starts.
    if (local_offset + 30 >= dir_offset) return reject();
    auto local = file.read_at(local_offset, 30);
    if (!local) return std::unexpected(local.error());
    if (local->size() != 30) return reject();
    const std::uint8_t* l = local->data();
    // The local header must repeat the record's flags, method and name length; a data-descriptor
    // bit on only one side fails here.
    if (!has_signature(l, 0x03, 0x04) || u16(l + 6) != flags || u16(l + 8) != method || u16(l + 26) != name_length) {
      return reject();
    }
    // Header, name, local extra field and compressed data must all end at or before the
    // directory's start; the sum is 64-bit, so large 32-bit fields cannot wrap.
    if (local_offset + 30 + name_length + u16(l + 28) + compressed > dir_offset) return reject();
    auto local_name = file.read_at(local_offset + 30, name_length);
    if (!local_name) return std::unexpected(local_name.error());
    // The local name must match the central one as raw bytes, not after normalising.
    if (local_name->size() != name_length || std::memcmp(local_name->data(), e + 46, name_length) != 0) {
      return reject();
    }
    // Declared sizes are summed in 64 bits, and a total of exactly 1073741824 still passes.
    uncompressed_total += uncompressed;
    if (uncompressed_total > kUncompressedBytesMax) return reject();
    cursor = record_end;
  }
  // Records must fill the stated directory size exactly; spare bytes after the last one refuse the
  // archive.
  if (cursor != dir_size) return reject();
  // Matched in normalised form, so any case of the two Info.plist paths satisfies them.
  for (auto required : kRequired) {
    if (!seen.contains(std::string(required))) return reject();
  }
  return {};
}

}  // namespace update_core::ZipInventory
