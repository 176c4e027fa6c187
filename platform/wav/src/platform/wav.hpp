#pragma once
// 32-bit float mono WAV (IEEE float format 3), written as the audio arrives.
//
//   auto out = wav::FileWriter::create("speech.wav", 24000);   // fails early if unwritable
//   out->append(chunk);  ...                                    // per chunk, memory stays flat
//   out->commit();                                              // sizes patched, renamed into place
//
// The file grows as a hidden temporary beside the target and replaces it only
// on commit(): a failed or interrupted run never leaves a truncated WAV whose
// header claims the full length, and never clobbers the previous file.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/abandoned.hpp"

namespace wav {

// Why a WAV was not written, as display text: the step with the system's
// cause ("write WAV samples: No space left on device"), behind the file's
// path where the writer knows it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const noexcept { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// RIFF sizes are 32-bit: the data chunk holds at most this many bytes
// (about 12 hours of 24 kHz mono float samples).
inline constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 50;

// A WAV stream into a seekable FILE the caller owns: a header with sizes to
// come, then the samples; finish() writes the real sizes.
class StreamWriter {
 public:
  // Writes the header. `max_data_bytes` is the format's limit (smaller in tests).
  [[nodiscard]] static Result<StreamWriter> start(std::FILE* out, uint32_t sample_rate_hz,
                                                  uint64_t max_data_bytes = kMaxDataBytes);

  // Every write is checked; audio that would pass the size limit is refused
  // before anything of it is written.
  [[nodiscard]] Result<void> append(std::span<const float> samples);
  // Patches the RIFF, fact and data sizes and flushes.
  [[nodiscard]] Result<void> finish();

  uint64_t samples_written() const noexcept { return samples_; }
  uint32_t sample_rate_hz() const noexcept { return sample_rate_hz_; }

 private:
  StreamWriter(std::FILE* out, uint32_t sample_rate_hz, uint64_t max_data_bytes)
      : out_(out), sample_rate_hz_(sample_rate_hz), max_data_bytes_(max_data_bytes) {}

  std::FILE* out_;
  uint32_t sample_rate_hz_;
  uint64_t max_data_bytes_;
  uint64_t samples_ = 0;
};

// A WAV file written through a temporary in the target's folder.
class FileWriter {
 public:
  // Checks that `path` can be written (its folder exists and takes files; an
  // existing file there is a writable regular file) by creating the temporary.
  // A device or pipe is refused: the rename would replace it (use SpooledWriter).
  // Temporaries of the same output that killed writers left there go first;
  // nothing else in the folder is touched.
  [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& path, uint32_t sample_rate_hz,
                                                 uint64_t max_data_bytes = kMaxDataBytes);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  // Uncommitted: the temporary is removed and the target left as it was.
  ~FileWriter();

  [[nodiscard]] Result<void> append(std::span<const float> samples);
  // Finishes the header, syncs, and renames the temporary onto the target.
  [[nodiscard]] Result<void> commit();

  uint64_t samples_written() const noexcept { return writer_.samples_written(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The hidden temporary the samples go to until commit(), for a caller that
  // must remove it where the destructor cannot run (a signal handler).
  const std::filesystem::path& temp_path() const noexcept { return temp_; }

  // True when `file_name` is of the form this writer gives the temporaries of
  // `output` (".<output name>.<pid>-<16 hex digits>.tmp", with a name too
  // long for that shortened to fit). The writer holds a lock on its temporary
  // while it writes; one that outlives its writer (SIGKILL) is removed by the
  // next create() for the same output.
  [[nodiscard]] static bool is_temp_of(const std::filesystem::path& output, std::string_view file_name);

 private:
  FileWriter(std::filesystem::path path, base::ClaimedFile temp, std::FILE* file, StreamWriter writer)
      : path_(std::move(path)), temp_(temp.path()), claim_(std::move(temp)), file_(file), writer_(writer) {}
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path temp_;
  base::ClaimedFile claim_;  // the lock that keeps sweeps off temp_ until commit or discard
  std::FILE* file_;
  StreamWriter writer_;
};

// A WAV for a stream that cannot seek (standard output): the samples gather in
// an anonymous temporary file, not in memory, and go out with exact sizes at the end.
class SpooledWriter {
 public:
  [[nodiscard]] static Result<SpooledWriter> create(uint32_t sample_rate_hz, uint64_t max_data_bytes = kMaxDataBytes);
  SpooledWriter(SpooledWriter&& other) noexcept;
  SpooledWriter& operator=(SpooledWriter&&) = delete;
  SpooledWriter(const SpooledWriter&) = delete;
  ~SpooledWriter();

  [[nodiscard]] Result<void> append(std::span<const float> samples);
  // Finishes the WAV and copies it to `out`, checking every write.
  [[nodiscard]] Result<void> copy_to(std::FILE* out);

  uint64_t samples_written() const noexcept { return writer_.samples_written(); }

 private:
  SpooledWriter(std::FILE* spool, StreamWriter writer) : spool_(spool), writer_(writer) {}

  std::FILE* spool_;
  StreamWriter writer_;
};

}  // namespace wav
