/*
 * Computes SHA-256 digests with libsodium and renders bytes as lower-case hex. Sha256 keeps
 * libsodium's hashing state behind a pointer, takes input through update in any number of pieces
 * and yields 32 bytes from finish. sha256_hex and sha256_file_hex both run that object and pass
 * its result through hex_lower. Files go through one reused 1 MiB buffer, so memory does not grow
 * with file size.
 */
#include "platform/digest.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::digest {
namespace {

// One read's size, 2^20 = 1,048,576 bytes; the buffer is allocated once per file.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a static runs it once.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xa0 gives 'a' then '0', so every byte yields exactly two characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

struct Sha256::State {
  crypto_hash_sha256_state s;
};

// libsodium is initialised before the first hash state is set up.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_hash_sha256_init(&state_->s);
}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_->s, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state_->s, digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hex_lower(hash.finish());
}

std::expected<std::string, FileError> sha256_file_hex(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{"open", std::error_code(errno, std::generic_category())});
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int cause = errno;
      ::close(fd);
      return std::unexpected(FileError{"read", std::error_code(cause, std::generic_category())});
    }
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hex_lower(hash.finish());
}

}  // namespace platform::digest
