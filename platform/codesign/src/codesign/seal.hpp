#pragma once
// Code seals. A sealed bundle carries, in Contents/_CodeSignature/:
//   CodeResources  "velmur-seal 1", "identifier <id>", "team <team>", then one
//                  line "file <sha256> <x|-> <relative path>" per regular file
//                  of the bundle (its own _CodeSignature folder excepted),
//                  sorted by path; nested bundles are covered file by file and
//                  carry seals of their own;
//   CodeSignature  base64 of the Ed25519 signature of CodeResources by the
//                  release key;
//   Ticket         (optional) base64 of the Ed25519 signature of
//                  "velmur-ticket 1\n" + SHA-256 of CodeResources, by the
//                  release key: the stapled approval of this exact seal.
// The check is strict: a missing, changed or added file, a changed executable
// bit, a symbolic link or any other kind of entry fails it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace codesign {

// The public key that release seals must be signed with: 44 characters of
// base64. VELMUR_CODESIGN_ANCHOR_KEY, when set, replaces it (tests use their
// own key pair made at run time).
inline constexpr std::string_view kReleaseAnchorKeyBase64 = "KOLnb0q2tn3wHLOIf/7HRJkHpr3mYoDPRPFCOx7ilB8=";
std::expected<std::vector<std::uint8_t>, std::string> anchor_key();

struct Identity {
  std::string identifier;
  std::string team;
};

// Seals every nested bundle (*.app, *.appex, *.framework below the bundle) with
// its own identifier from its Info.plist, then the bundle itself. secret_key is
// a 64-byte Ed25519 secret key. With staple, writes the ticket as well.
[[nodiscard]] std::expected<void, std::string> seal_bundle(const std::filesystem::path& bundle, const Identity& identity,
                                                           std::span<const std::uint8_t> secret_key, bool staple);

// The seal's identity when the seal is signed by the key and matches the
// bundle's files; with deep, every nested bundle's seal is checked as well.
[[nodiscard]] std::expected<Identity, std::string> verify_seal(const std::filesystem::path& bundle,
                                                               std::span<const std::uint8_t> anchor, bool deep);

// The stapled ticket approves the bundle's current seal.
[[nodiscard]] std::expected<void, std::string> verify_ticket(const std::filesystem::path& bundle,
                                                             std::span<const std::uint8_t> anchor);

// A requirement of the form
//   anchor apple generic and certificate leaf[subject.OU] = "TEAM" and identifier "ID"
// (clauses in any order, each at most once). "anchor apple generic" holds for
// every seal signed by the anchor key.
struct Requirement {
  std::optional<std::string> team;
  std::optional<std::string> identifier;
};
[[nodiscard]] std::expected<Requirement, std::string> parse_requirement(std::string_view text);
bool satisfies(const Identity& identity, const Requirement& requirement);

}  // namespace codesign
