#pragma once
// Test support: a feed signer with an Ed25519 key pair made at run time (no
// private key is ever stored), and the matching policy.
#include <sodium.h>

#include <array>
#include <string>

#include "update_core/crypto.hpp"
#include "update_core/update_policy.hpp"

namespace update_core::testing {

class Signer {
 public:
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }
  ~Signer() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

  UpdatePolicy policy() const { return UpdatePolicy(std::vector<std::uint8_t>(public_key_.begin(), public_key_.end())); }
  std::string public_key_base64() const { return base64_encode(public_key_); }
  std::span<const std::uint8_t> secret_key() const { return secret_key_; }

  std::string sign_bytes(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return base64_encode(sig);
  }

  void sign(UpdateManifest& m) const { m.signature = sign_bytes(m.signedPayload().value()); }

  // A record that passes every rule for this version, size and digest.
  UpdateManifest manifest(std::string version, std::int64_t size, std::string sha256 = std::string(64, 'a')) const {
    UpdateManifest m;
    m.version = std::move(version);
    m.fileName = "Velmur-for-Mac.zip";
    m.downloadUrl = UpdatePolicy::releaseBase() + "download/v" + m.version + "/Velmur-for-Mac.zip";
    m.notes = "Faster voices.";
    m.size = size;
    m.sha256 = std::move(sha256);
    m.published = "2026-12-01T10:00:00Z";
    sign(m);
    return m;
  }

  static std::string escape_slashes(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  }
  static std::string url_safe(std::string s) {
    for (auto& c : s) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    if (s.find_first_of("-_") == std::string::npos) s[0] = '-';  // make sure it differs
    return s;
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace update_core::testing
