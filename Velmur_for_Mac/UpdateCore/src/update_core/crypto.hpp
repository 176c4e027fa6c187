#pragma once
// The few primitives the updater needs, from libsodium: strict base64,
// Ed25519 signatures, random UUIDs (SHA-256 is platform/digest.hpp).
#include <cstddef>
#include <cstdint>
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

// A fresh random (version 4) UUID in its standard upper-case text form.
std::string make_uuid();

}  // namespace update_core
