#pragma once
// The few primitives the updater needs, from libsodium: strict base64,
// Ed25519 signatures, SHA-256, random UUIDs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update_core {

// Standard alphabet with "=" padding; nothing else tolerated (no line breaks,
// no spaces, no missing padding). Nothing when the text does not decode whole.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// A malformed key or signature (wrong length, not a curve point) is simply false.
bool ed25519_verify(std::span<const std::uint8_t> signature, std::string_view message,
                    std::span<const std::uint8_t> public_key);

std::string hex_lower(std::span<const std::uint8_t> bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A fresh random (version 4) UUID in its standard upper-case text form.
std::string make_uuid();

}  // namespace update_core
