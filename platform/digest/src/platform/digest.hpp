#pragma once
// SHA-256 (libsodium) and lower-case hexadecimal text. Files are read in
// 1 MiB pieces, so any size digests in bounded memory.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::digest {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Why a file could not be digested: the step that failed and the system's cause.
struct FileError {
  std::string_view action;  // "open" or "read"
  std::error_code code;
};

// The SHA-256 of the file's contents as 64 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, FileError> sha256_file_hex(const std::filesystem::path& file);

}  // namespace platform::digest
