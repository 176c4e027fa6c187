// Byte sources for the weight store: a read-only mapping, an open file read
// with pread (thread-safe, no shared offset), or bytes in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "tensor/detail/weight_file.hpp"

namespace tensor::detail {
namespace {

// Wraps an errno code into an I/O error whose message joins the action and the path, e.g. "cannot
// open /tmp/m.safetensors".
Error io_error(int code, std::string_view what, const std::filesystem::path& path) {
  return Error::io(IoError::from_errno(code, fmt::format("{} {}", what, path.string())));
}

// Every source returns this error when a requested range leaves [0, size). FileSource also returns
// it when the file turns out shorter than the size recorded at open.
Error eof_error(uint64_t offset, size_t len, uint64_t size) {
  return Error::io(IoError(IoCategory::UnexpectedEof,
                           fmt::format("read of {} bytes at offset {} passes the end of the file ({} bytes)", len,
                                       offset, size)));
}

// Checks offset first and then compares len with size - offset, so offset + len is never computed
// and cannot wrap. For example, offset 8, len 4, size 12 passes; offset 9, len 4 fails; offset 13
// fails at the first test.
bool in_bounds(uint64_t offset, size_t len, uint64_t size) { return offset <= size && len <= size - offset; }

// The descriptor is owned from the moment it is wrapped, so the two error returns after that close
// it. Anything that is not a regular file, such as a directory or a pipe, is refused, because its
// st_size would not give the number of readable bytes.
Result<std::pair<std::shared_ptr<base::UniqueFd>, uint64_t>> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, "cannot open", path));
  auto owned = std::make_shared<base::UniqueFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno, "cannot stat", path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error::io(IoError(IoCategory::InvalidInput, fmt::format("{} is not a regular file", path.string()))));
  return std::pair{owned, static_cast<uint64_t>(st.st_size)};
}

// Owns a read-only mapping of a whole file and unmaps it on destruction. Because data() is
// non-null, the store can hand out spans into the mapping, which shared owners keep alive.
class MappedSource final : public ByteSource {
 public:
  MappedSource(void* base, uint64_t size) : base_(base), size_(size) {}
  ~MappedSource() override {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  uint64_t size() const noexcept override { return size_; }
  const std::byte* data() const noexcept override { return static_cast<const std::byte*>(base_); }
  Result<void> read_at(uint64_t offset, std::span<std::byte> out) const override {
    if (!in_bounds(offset, out.size(), size_)) return std::unexpected(eof_error(offset, out.size(), size_));
    // The memcpy is skipped for an empty span, since out.data() may then be null and memcpy needs
    // valid pointers even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data() + offset, out.size());
    return {};
  }

 private:
  void* base_;
  uint64_t size_;
};

// Reads with pread at explicit offsets, so several threads can call read_at on one descriptor
// without sharing a file position. The descriptor is shared with whoever opened it.
class FileSource final : public ByteSource {
 public:
  FileSource(std::shared_ptr<base::UniqueFd> fd, uint64_t size, std::filesystem::path path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  uint64_t size() const noexcept override { return size_; }
  Result<void> read_at(uint64_t offset, std::span<std::byte> out) const override {
    if (!in_bounds(offset, out.size(), size_)) return std::unexpected(eof_error(offset, out.size(), size_));
    size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop carries on from done until the span
    // is full. EINTR retries the same chunk.
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_->get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno, "cannot read", path_));
      }
      // A zero return while bytes are still wanted means the file is now shorter than the size
      // recorded at open.
      if (n == 0) return std::unexpected(eof_error(offset, out.size(), size_));  // file shrank
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  std::shared_ptr<base::UniqueFd> fd_;
  uint64_t size_;
  std::filesystem::path path_;
};

// Serves bytes held in a vector. It backs from_bytes, and it also stands in for empty files, which
// mmap cannot map with length zero.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const noexcept override { return bytes_.size(); }
  const std::byte* data() const noexcept override { return bytes_.data(); }
  Result<void> read_at(uint64_t offset, std::span<std::byte> out) const override {
    if (!in_bounds(offset, out.size(), bytes_.size())) return std::unexpected(eof_error(offset, out.size(), size()));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace

// An empty file gets an empty MemorySource because mmap refuses a zero length. The descriptor is
// released when this function returns and MappedSource never takes it; the mapping stays valid
// after the descriptor is closed.
Result<std::shared_ptr<ByteSource>> map_file(const std::filesystem::path& path) {
  TENSOR_TRY(auto opened, open_regular(path));
  auto [fd, size] = opened;
  if (size == 0) return std::shared_ptr<ByteSource>(std::make_shared<MemorySource>(std::vector<std::byte>{}));
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (base == MAP_FAILED) return std::unexpected(io_error(errno, "cannot map", path));
  // Weights are read in place, a whole tensor a step, faster through 2 MiB
  // mappings than through 4 KiB pages (fewer TLB misses). Pages the file
  // system reads in after this advice come as 2 MiB pages where it can; a
  // file already cached in small pages stays as it is. Advice only.
  if (size >= (uint64_t{2} << 20)) (void)::madvise(base, size, MADV_HUGEPAGE);
  return std::shared_ptr<ByteSource>(std::make_shared<MappedSource>(base, size));
}

// Not mapped: every read goes through pread. WeightStore::open uses this source only to peek at
// the magic bytes.
Result<std::shared_ptr<ByteSource>> open_file(const std::filesystem::path& path) {
  TENSOR_TRY(auto opened, open_regular(path));
  return std::shared_ptr<ByteSource>(std::make_shared<FileSource>(opened.first, opened.second, path));
}

std::shared_ptr<ByteSource> memory_source(std::vector<std::byte> bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

}  // namespace tensor::detail
