// Code seals on arbitrary bytes. The input is the seal's resource list
// (CodeResources), optionally followed by "\n\x01" and a requirement text.
// The list is signed here with a key made once per process, so the fuzzer
// reaches the reader behind the signature check; the bundle it describes is
// made once per process too. Checks what callers rely on: a seal that holds
// names the identity its list states, and the stapled ticket over exactly
// this list is approved.
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "codesign/seal.hpp"
#include "platform/digest.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string sign(std::string_view message, const unsigned char* secret_key) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key);
  std::string b64(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return b64 + "\n";
}

// The bundle the seed corpus describes (scripts/fuzz writes its list from
// these same two files).
struct Scratch {
  velmur::testing::TempDir dir{"velmur-fuzz"};
  fs::path app = dir / "Velmur.app";
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  Scratch() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
    dir.write("Velmur.app/Contents/Info.plist",
              "<plist><dict><key>CFBundleIdentifier</key><string>com.tarvo.velmurmac</string></dict></plist>\n");
    ::chmod(dir.write("Velmur.app/Contents/MacOS/Velmur", "#!/bin/sh\nexit 0\n").c_str(), 0755);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Scratch s;
  std::string_view resources(reinterpret_cast<const char*>(data), size), requirement_text;
  if (auto cut = resources.find("\n\x01"); cut != std::string_view::npos) {
    requirement_text = resources.substr(cut + 2);
    resources = resources.substr(0, cut + 1);
  }

  s.dir.write("Velmur.app/Contents/_CodeSignature/CodeResources", resources);
  s.dir.write("Velmur.app/Contents/_CodeSignature/CodeSignature", sign(resources, s.secret_key.data()));
  s.dir.write("Velmur.app/Contents/_CodeSignature/Ticket",
              sign("velmur-ticket 1\n" + platform::digest::sha256_hex(resources), s.secret_key.data()));
  check(codesign::verify_ticket(s.app, s.public_key).has_value());

  const auto identity = codesign::verify_seal(s.app, s.public_key, true);
  if (identity) {
    // A seal that holds states its header and identity in its first three lines.
    const std::string want = "velmur-seal 1\nidentifier " + identity->identifier + "\nteam " + identity->team + "\n";
    check(resources.starts_with(want));
  }

  if (auto requirement = codesign::parse_requirement(requirement_text); requirement && identity) {
    (void)codesign::satisfies(*identity, *requirement);
  }
  return 0;
}
