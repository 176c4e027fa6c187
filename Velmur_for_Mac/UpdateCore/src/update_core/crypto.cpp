/*
 * Wraps libsodium for the updater: strict base64 in the standard padded alphabet, base64 encoding,
 * detached Ed25519 verification and random version-4 UUIDs. Each function calls ensure_sodium
 * first, so callers need no setup step.
 */
#include "update_core/crypto.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

namespace update_core {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a static runs it once.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  ensure_sodium();
  // Room for any valid decoding, since each 4 characters give at most 3 bytes, plus slack: 8
  // characters get a 9-byte buffer, of which at most 6 are used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so leftover text such as a trailing space is refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t> signature, std::string_view message,
                    std::span<const std::uint8_t> public_key) {
  ensure_sodium();
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

std::string make_uuid() {
  ensure_sodium();
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Forces the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the version
  // and variant bits of a random RFC 4122 UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace update_core
