/*
 * Writes 32-bit float mono WAV files. StreamWriter writes a header with zero sizes into a seekable
 * FILE, appends raw samples, and on finish() seeks back to rewrite the header with the real sizes.
 * FileWriter wraps a StreamWriter around a locked hidden temporary beside the target: commit()
 * finishes, syncs, closes and renames it onto the target, and any failure or early destruction
 * calls discard() to remove the temporary. SpooledWriter feeds a StreamWriter into an anonymous
 * tmpfile so that a non-seekable stream still receives exact sizes, copying the finished file out
 * in copy_to().
 */
#include "platform/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/abandoned.hpp"

namespace wav {
namespace {

constexpr uint32_t kHeaderBytes = 58;  // RIFF + fmt (18) + fact + data chunk headers

void put_u32(std::string& s, uint32_t v) {
  // Little-endian, lowest byte first, as RIFF requires.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

std::string header(uint32_t sample_rate_hz, uint64_t samples) {
  // The cast truncates, so the callers' limit (at most kMaxDataBytes) is what keeps the byte count
  // within 32 bits.
  const auto data_bytes = static_cast<uint32_t>(samples * sizeof(float));
  std::string h;
  h += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (8 + 18), the
  // fact chunk (8 + 4) and the data header (8). That is 50 + data_bytes, the same 50 that
  // kMaxDataBytes leaves room for.
  put_u32(h, 4 + 26 + 12 + 8 + data_bytes);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 18);
  put_u16(h, 3);  // IEEE float
  put_u16(h, 1);  // mono
  put_u32(h, sample_rate_hz);
  put_u32(h, sample_rate_hz * 4);
  put_u16(h, 4);
  put_u16(h, 32);
  put_u16(h, 0);
  h += "fact";
  put_u32(h, 4);
  put_u32(h, static_cast<uint32_t>(samples));
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

// The system's text for `code`, after the step that failed when there is one.
Error system_error(int code, std::string_view what = {}) {
  // The message comes from std::generic_category, so for example ENOSPC gives "No space left on
  // device".
  std::string text = std::generic_category().message(code);
  return Error(what.empty() ? std::move(text) : fmt::format("{}: {}", what, text));
}

std::unexpected<Error> io_failure(int code, std::string_view what) { return std::unexpected(system_error(code, what)); }

Error at(const std::filesystem::path& path, const Error& e) {
  return Error(fmt::format("{}: {}", path.string(), e.to_string()));
}

Result<void> write_all(std::FILE* out, const void* data, size_t bytes, std::string_view what) {
  // A zero-byte write is skipped, since an empty span may carry a null pointer. When fwrite fails
  // without setting errno, EIO is reported instead of "Success".
  if (bytes > 0 && std::fwrite(data, 1, bytes, out) != bytes) return io_failure(errno != 0 ? errno : EIO, what);
  return {};
}

}  // namespace

// ---- StreamWriter

Result<StreamWriter> StreamWriter::start(std::FILE* out, uint32_t sample_rate_hz, uint64_t max_data_bytes) {
  // The sizes are written as zero for now; finish() overwrites them once the sample count is
  // known.
  const std::string h = header(sample_rate_hz, 0);
  static_assert(kHeaderBytes == 58);
  if (auto r = write_all(out, h.data(), h.size(), "write WAV header"); !r) return std::unexpected(r.error());
  // Clamping to kMaxDataBytes keeps the RIFF size (50 + data) within 32 bits even if a caller asks
  // for more.
  return StreamWriter(out, sample_rate_hz, std::min(max_data_bytes, kMaxDataBytes));
}

Result<void> StreamWriter::append(std::span<const float> samples) {
  const uint64_t limit = max_data_bytes_ / sizeof(float);
  // The check is written as size > limit - samples_ rather than samples_ + size > limit, so it
  // cannot overflow. samples_ never exceeds limit, so the subtraction cannot wrap. Example: max 40
  // bytes gives a limit of 10; after 8 samples, 3 more fails because 3 > 2, and nothing of it is
  // written.
  if (samples.size() > limit - samples_) {
    // Guards against dividing by zero when the rate is 0.
    const double seconds = static_cast<double>(limit) / (sample_rate_hz_ > 0 ? sample_rate_hz_ : 1);
    return std::unexpected(Error(fmt::format(
        "the audio passes the WAV format's size limit ({} samples, {:.0f} s at {} Hz); speak less text per file "
        "or stream it with --raw",
        limit, seconds, sample_rate_hz_)));
  }
  // Samples are little-endian floats on every machine this builds for.
  if (auto r = write_all(out_, samples.data(), samples.size_bytes(), "write WAV samples"); !r) return r;
  samples_ += samples.size();
  return {};
}

Result<void> StreamWriter::finish() {
  const std::string h = header(sample_rate_hz_, samples_);
  // Flushing first means a failing buffered sample write is reported as such, before the seek.
  if (std::fflush(out_) != 0) return io_failure(errno, "write WAV samples");
  if (std::fseek(out_, 0, SEEK_SET) != 0) return io_failure(errno, "seek to the WAV header");
  if (auto r = write_all(out_, h.data(), h.size(), "write WAV header"); !r) return r;
  // Returns the position to the end of the data, after the header rewrite.
  if (std::fseek(out_, 0, SEEK_END) != 0) return io_failure(errno, "seek past the WAV samples");
  // This flush pushes out the rewritten header.
  if (std::fflush(out_) != 0) return io_failure(errno, "write WAV header");
  return {};
}

// ---- FileWriter

namespace {
// ".<output name>.<pid>-<stamp>.tmp"; a long output name shortened to fit.
base::NameForm temp_form(const std::filesystem::path& output) {
  return base::NameForm::beside(output, ".", ".", ".tmp");
}
}  // namespace

bool FileWriter::is_temp_of(const std::filesystem::path& output, std::string_view file_name) {
  // Uses the same form that create() names the temporary with, so the names the sweep accepts
  // match the names the writer makes.
  return temp_form(output).matches(file_name);
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, uint32_t sample_rate_hz,
                                      uint64_t max_data_bytes) {
  namespace fs = std::filesystem;
  auto located = [&](const Error& e) { return std::unexpected(at(path, e)); };
  std::error_code ec;
  // The error_code overload does not throw for a missing path; it returns a status for which
  // exists() is false.
  const fs::file_status st = fs::status(path, ec);
  if (fs::is_directory(st)) return located(Error("the output is a folder"));
  // The rename would replace a device or a pipe (/dev/null) with a plain file.
  if (fs::exists(st) && !fs::is_regular_file(st))
    return located(Error("the output is not a regular file; write it as a stream"));
  // rename needs only the folder's permission, so without this check a read-only file would be
  // silently replaced.
  if (fs::exists(st) && ::access(path.c_str(), W_OK) != 0) return located(system_error(errno));

  // Hidden, unique and in the same folder, so that the final rename stays on one file system.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const base::NameForm form = temp_form(path);
  // The sweep runs before this writer claims its own temporary.
  base::remove_abandoned_files(dir, form);
  auto claim = base::ClaimedFile::create(dir, form, O_WRONLY, 0666);
  if (!claim) {
    // ENOENT from create while the folder exists would otherwise surface as a misleading "No such
    // file or directory".
    if (claim.error() == std::errc::no_such_file_or_directory && fs::is_directory(dir, ec))
      // The folder is there, so "no such file" is not the cause: it refuses
      // new files (/proc, /sys), and the output is written through one.
      return located(Error(fmt::format("cannot create the output: its folder {} takes no new files", dir.string())));
    return located(system_error(claim.error().value(), "cannot create the output"));
  }
  // The stream writes through its own descriptor: closing it reports the
  // write's errors while the claim's keeps the lock up to the rename.
  base::UniqueFd fd = claim->duplicate();
  if (fd.get() < 0) {
    // errno is saved before remove() can overwrite it.
    const int code = errno;
    claim->remove();
    return located(system_error(code));
  }
  std::FILE* file = ::fdopen(fd.get(), "wb");
  if (!file) {
    const int code = errno;
    claim->remove();
    return located(system_error(code));
  }
  // Only after fdopen succeeds; if it had failed, UniqueFd would still own the descriptor and
  // close it.
  fd.release();  // the FILE owns it now
  auto writer = StreamWriter::start(file, sample_rate_hz, max_data_bytes);
  if (!writer) {
    // Closing the FILE also closes the duplicated descriptor.
    std::fclose(file);
    claim->remove();
    return located(writer.error());
  }
  return FileWriter(path, std::move(*claim), file, *writer);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), claim_(std::move(other.claim_)), file_(other.file_),
      writer_(other.writer_) {
  // Clearing the moved-from writer's temp_ and file_ keeps its destructor from closing the FILE or
  // removing the temporary that now belongs to this one.
  other.file_ = nullptr;
  other.temp_.clear();
}

FileWriter::~FileWriter() { discard(); }

void FileWriter::discard() noexcept {
  // The result of fclose is ignored here; only commit() reports close errors.
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // Only while the name still means the temporary this writer made and holds.
  if (!temp_.empty()) claim_.remove();
  temp_.clear();
  claim_.release();
}

Result<void> FileWriter::append(std::span<const float> samples) {
  // After a failed append or commit, discard() has already run, so every later call ends up here.
  if (!file_) return std::unexpected(Error("the WAV file was already committed or discarded"));
  auto r = writer_.append(samples);
  if (!r) {
    // A refused or failed append ends the writer: the temporary is removed and the target is left
    // untouched.
    discard();
    return std::unexpected(at(path_, r.error()));
  }
  return {};
}

Result<void> FileWriter::commit() {
  if (!file_) return std::unexpected(Error("the WAV file was already committed or discarded"));
  auto fail_here = [&](const Error& e) {
    discard();
    return std::unexpected(at(path_, e));
  };
  if (auto r = writer_.finish(); !r) return fail_here(r.error());
  // The data is synced before the rename, so the new name never points at contents still
  // unwritten.
  if (::fsync(::fileno(file_)) != 0) return fail_here(system_error(errno, "sync"));
  std::FILE* f = file_;
  // file_ is cleared before fclose, so a failing close does not make discard() close it a second
  // time.
  file_ = nullptr;
  if (std::fclose(f) != 0) return fail_here(system_error(errno, "close"));
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return fail_here(system_error(errno, "rename into place"));
  // Clearing temp_ keeps discard() and the destructor from removing what is now the target.
  temp_.clear();
  claim_.release();
  return {};
}

// ---- SpooledWriter

Result<SpooledWriter> SpooledWriter::create(uint32_t sample_rate_hz, uint64_t max_data_bytes) {
  std::FILE* spool = std::tmpfile();
  // The temporary has no name and belongs only to this writer.
  if (!spool) return io_failure(errno, "cannot create a temporary file for the WAV");
  auto writer = StreamWriter::start(spool, sample_rate_hz, max_data_bytes);
  if (!writer) {
    std::fclose(spool);
    return std::unexpected(writer.error());
  }
  return SpooledWriter(spool, *writer);
}

SpooledWriter::SpooledWriter(SpooledWriter&& other) noexcept : spool_(other.spool_), writer_(other.writer_) {
  // Nulling the moved-from spool keeps its destructor from closing the shared FILE.
  other.spool_ = nullptr;
}

SpooledWriter::~SpooledWriter() {
  if (spool_) std::fclose(spool_);
}

Result<void> SpooledWriter::append(std::span<const float> samples) { return writer_.append(samples); }

Result<void> SpooledWriter::copy_to(std::FILE* out) {
  // The header is patched inside the spool before anything is copied out.
  if (auto r = writer_.finish(); !r) return r;
  if (std::fseek(spool_, 0, SEEK_SET) != 0) return io_failure(errno, "rewind the WAV spool");
  // The 64 KiB buffer is on the stack.
  char buf[1 << 16];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, spool_);
    if (n > 0) {
      if (auto r = write_all(out, buf, n, "write WAV"); !r) return r;
    }
    // A short read ends the copy. ferror then tells a read failure apart from the normal end of
    // file.
    if (n < sizeof buf) {
      if (std::ferror(spool_)) return io_failure(EIO, "read the WAV spool");
      break;
    }
  }
  // The flush makes buffered output errors, such as a full device, appear here instead of being
  // lost.
  if (std::fflush(out) != 0) return io_failure(errno, "write WAV");
  return {};
}

}  // namespace wav
