/*
 * Builds a small bundle on disk for the seal tests: an Info.plist, an executable script and a
 * resource, plus an optional nested extension with its own plist and script. It then seals the
 * bundle with seal_bundle. The secret key comes from a KeyPair generated with libsodium. FakeApp's
 * fields set what goes into the bundle, so a test flips one field (version, staple, seal) to get a
 * variant.
 */
#pragma once
// Test support: a small application bundle with a provider extension, sealed
// with a key pair made at run time.
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "codesign/seal.hpp"

namespace codesign::testing {

// The stream is a temporary closed at the end of its statement, so the text is written before
// chmod. chmod also resets the mode of a file that already existed, because the seal records the
// executable bit.
inline void write_file(const std::filesystem::path& p, std::string_view text, unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// An empty argument leaves its key out, so a test can build a plist that lacks that entry.
inline std::string info_plist(std::string_view identifier, std::string_view version, std::string_view executable) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  if (!identifier.empty()) out += fmt::format("  <key>CFBundleIdentifier</key><string>{}</string>\n", identifier);
  if (!version.empty()) out += fmt::format("  <key>CFBundleShortVersionString</key><string>{}</string>\n", version);
  if (!executable.empty()) out += fmt::format("  <key>CFBundleExecutable</key><string>{}</string>\n", executable);
  return out + "</dict></plist>\n";
}

struct KeyPair {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  KeyPair() {
    // libsodium must be initialized before it generates keys; tests cannot go on without a key,
    // hence abort.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  // Clears the secret key before the memory is released.
  ~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
  std::string public_base64() const {
    // The encoded length includes a terminating NUL, for example 45 for 32 bytes, which pop_back
    // then drops to leave 44 characters.
    std::string out(sodium_base64_ENCODED_LEN(public_key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), public_key.data(), public_key.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }
};

struct FakeApp {
  std::string identifier = "com.tarvo.velmurmac";
  std::string provider_identifier = "com.tarvo.velmurmac.speechprovider";
  std::string version = "2.0";
  std::string team = "VELMURTEAM";
  std::string executable = "Velmur for Mac";
  std::string executable_script = "#!/bin/sh\nexit 0\n";
  bool with_provider = true;
  bool seal = true;
  bool staple = true;

  // Makes <folder>/Velmur for Mac.app and returns its path.
  std::filesystem::path make(const std::filesystem::path& folder, const KeyPair& key) const {
    auto app = folder / "Velmur for Mac.app";
    write_file(app / "Contents" / "Info.plist", info_plist(identifier, version, executable));
    // Mode 0755 makes the seal record this file as executable ("x").
    write_file(app / "Contents" / "MacOS" / executable, executable_script, 0755);
    write_file(app / "Contents" / "Resources" / "voices.json", "{}\n");
    if (with_provider) {
      auto appex = app / "Contents" / "PlugIns" / "Velmur Speech Provider.appex";
      write_file(appex / "Contents" / "Info.plist", info_plist(provider_identifier, version, "provider"));
      write_file(appex / "Contents" / "MacOS" / "provider", "#!/bin/sh\n", 0755);
    }
    if (seal) {
      // seal_bundle takes the extension's identifier from its Info.plist, so provider_identifier
      // reaches the nested seal. A failure throws, since make can only return a path.
      auto sealed = seal_bundle(app, Identity{identifier, team}, key.secret_key, staple);
      if (!sealed) throw std::runtime_error(sealed.error());
    }
    return app;
  }
};

}  // namespace codesign::testing
