#pragma once
// What the updater trusts: the feed's signing key, the fixed identities of the
// application, the release addresses and the rules that admit a feed record, an
// address and a downloaded package. Stateless apart from the key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update_core/update_failure.hpp"
#include "update_core/update_manifest.hpp"

namespace update_core {

// The release owner's feed-signing public key as the application carries it
// (44 characters of base64). Callers may pass another key (tests do).
inline constexpr std::string_view kUpdateSigningKeyBase64 = "KOLnb0q2tn3wHLOIf/7HRJkHpr3mYoDPRPFCOx7ilB8=";

class UpdatePolicy {
 public:
  static constexpr std::string_view bundleID = "com.tarvo.velmurmac";
  static constexpr std::string_view providerID = "com.tarvo.velmurmac.speechprovider";
  static constexpr std::string_view teamID = "VELMURTEAM";
  static constexpr std::string_view appName = "Velmur for Mac.app";
  static constexpr std::string_view providerName = "Velmur Speech Provider.appex";
  static constexpr std::int64_t maximumPackageBytes = 1073741824;

  // Where releases live. Signed download addresses of the asset host look like
  // https://<assetHost>/<assetFolder>/<digits>/<name>?<signed query>.
  static constexpr std::string_view releaseHost = "releases.tarvo.dev";
  static constexpr std::string_view assetHost = "assets.tarvo.dev";
  static constexpr std::string_view assetFolder = "release-assets";

  static const std::string& manifestURL();
  static const std::string& packageURL();
  static const std::string& releaseBase();  // "https://<releaseHost>/TarvoDev/velmurMac/releases/"

  explicit UpdatePolicy(std::vector<std::uint8_t> verificationKey) : key_(std::move(verificationKey)) {}
  // The key from its base64 text; nothing when the text does not decode.
  static std::optional<UpdatePolicy> fromBase64Key(std::string_view text);

  // Returns when the record is authentic and its fields acceptable. The
  // signature is checked before any field, so a tampered record always fails
  // with the signature message.
  [[nodiscard]] Result<void> verify(const UpdateManifest& manifest) const;

  static bool allows(std::string_view url);
  // Whether candidate is a strictly higher version than current; false when
  // either does not parse.
  static bool newer(std::string_view candidate, std::string_view current);

  // The file has exactly the signed size and SHA-256 (platform::digest).
  [[nodiscard]] static Result<void> verifyPackage(const std::filesystem::path& file, const UpdateManifest& manifest);

  std::span<const std::uint8_t> key() const noexcept { return key_; }

 private:
  static std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text);
  std::vector<std::uint8_t> key_;
};

// The code-signing requirement of the application, from the fixed team and
// bundle identifiers: anchor apple generic and certificate leaf[subject.OU] =
// "VELMURTEAM" and identifier "com.tarvo.velmurmac".
std::string signing_requirement();

// The answer of a feed or package request as the response check sees it.
struct UpdateResponse {
  bool is_http = false;
  long status_code = 0;
  std::optional<std::string> url;  // the final address, after any redirect
};

// Accepts an HTTP response with status 200 to 299 whose final address the
// policy admits.
[[nodiscard]] Result<void> validateResponse(const UpdateResponse& response);

// A redirect is followed, unchanged, only to an admitted address.
bool redirectAllowed(const std::optional<std::string>& new_url);

}  // namespace update_core
