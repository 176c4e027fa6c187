/*
 * Decides what the updater accepts: a signed feed record, an address to fetch or be redirected to,
 * an HTTP response and a downloaded package file. verify first checks the Ed25519 signature over
 * the record's signed payload with the policy's key, and checks the record's fields only after
 * that. allows admits the fixed release addresses, versioned download paths on releaseHost and
 * signed asset paths on assetHost. verifyPackage compares a file's size and SHA-256 with the
 * verified record, and validateResponse and redirectAllowed both rest on allows. The address
 * builders keep their text in function-local statics that are built on first use.
 */
#include "update_core/update_policy.hpp"

#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "platform/digest.hpp"
#include "update_core/crypto.hpp"
#include "update_core/url_parts.hpp"

namespace update_core {
namespace {

// Returned for every failure before the field checks in verify: a wrong key length, an undecodable
// signature and a failed verification all read the same.
constexpr std::string_view kSignatureMessage = "The update signature is missing or invalid.";
// Returned for any broken field rule, and only after the signature has verified.
constexpr std::string_view kDetailsMessage = "The signed update details are invalid or belong to another application.";
// Limit on notes in bytes, not characters, so a multibyte character counts each of its bytes.
constexpr std::size_t kNotesBytesMax = 32768;

// ECMAScript "$" matches only at the very end (no trailing line break), which
// is what "the whole text" means for these rules.
const std::regex& version_pattern() {
  static const std::regex re(R"(^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$)");
  return re;
}
const std::regex& digest_pattern() {
  // Exactly 64 hex digits in either case; verifyPackage lower-cases the digest before comparing.
  static const std::regex re("^[a-fA-F0-9]{64}$");
  return re;
}
// A versioned download path: the tag repeats the version grammar after a "v", and the last piece
// is one of the two release file names. It is matched against the percent-decoded path, so an
// encoded %0A leaves a trailing line break that "$" refuses.
const std::regex& download_path_pattern() {
  static const std::regex re(
      R"(^/TarvoDev/velmurMac/releases/download/v[0-9]{1,9}(\.[0-9]{1,9}){0,3}/(velmurMac-update\.json|Velmur-for-Mac\.zip)$)");
  return re;
}

// Splits on '/' and drops empty pieces, so "//a//b///c" gives "a", "b", "c". The loop runs until
// start passes the size, so the last piece is taken; the views point into the caller's text.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Splits the same way on '.'. parseVersion calls it only after the regex has ruled out empty
// groups.
std::vector<std::string_view> pieces_of_dots(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    if (dot > start) out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Built once from releaseHost on the first call, with the static's initialization made thread-safe
// by the language; manifestURL and packageURL extend this text.
const std::string& UpdatePolicy::releaseBase() {
  static const std::string url = fmt::format("https://{}/TarvoDev/velmurMac/releases/", releaseHost);
  return url;
}
const std::string& UpdatePolicy::manifestURL() {
  static const std::string url = releaseBase() + "latest/download/velmurMac-update.json";
  return url;
}
const std::string& UpdatePolicy::packageURL() {
  static const std::string url = releaseBase() + "latest/download/Velmur-for-Mac.zip";
  return url;
}

// Only the base64 decoding is checked here. A key of the wrong length is still accepted, and it
// later fails verify with the signature message.
std::optional<UpdatePolicy> UpdatePolicy::fromBase64Key(std::string_view text) {
  auto key = base64_decode_strict(text);
  if (!key) return std::nullopt;
  return UpdatePolicy(std::move(*key));
}

// Returns the numeric groups of a matching version, read digit by digit, so leading zeros vanish:
// "01.2" gives 1 and 2.
std::optional<std::vector<std::uint64_t>> UpdatePolicy::parseVersion(std::string_view text) {
  if (!std::regex_search(text.begin(), text.end(), version_pattern())) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (auto piece : pieces_of_dots(text)) {
    std::uint64_t value = 0;
    for (char c : piece) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    out.push_back(value);
  }
  return out;
}

// Compares group by group and treats missing groups as zero. "1.0" against "1.0.0" is equal and so
// not newer; "1.10" against "1.9" compares 10 with 9 and is newer.
bool UpdatePolicy::newer(std::string_view candidate, std::string_view current) {
  auto a = parseVersion(candidate);
  auto b = parseVersion(current);
  if (!a || !b) return false;
  std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Result<void> UpdatePolicy::verify(const UpdateManifest& m) const {
  // An Ed25519 public key is 32 bytes, so any other length fails before the signature is even
  // decoded.
  if (key_.size() != 32) return fail_invalid(std::string(kSignatureMessage));
  auto signature = base64_decode_strict(m.signature);
  if (!signature) return fail_invalid(std::string(kSignatureMessage));
  // A payload error passes through with its own message, not the signature message.
  auto payload = m.signedPayload();
  if (!payload) return std::unexpected(payload.error());
  // An unusable key (not a curve point) fails verification like a wrong one.
  if (!ed25519_verify(*signature, *payload, key_)) return fail_invalid(std::string(kSignatureMessage));

  // The size check is one unsigned comparison: subtracting 1 after the cast turns 0 and every
  // negative size into a huge value, so only 1 to maximumPackageBytes pass (size 0 gives 2^64-1).
  // The download address must equal the exact versioned form for this record's own version.
  bool ok = parseVersion(m.version).has_value() && m.notes.size() <= kNotesBytesMax &&
            static_cast<std::uint64_t>(m.size) - 1 < static_cast<std::uint64_t>(maximumPackageBytes) &&
            m.fileName == "Velmur-for-Mac.zip" &&
            m.downloadUrl == releaseBase() + "download/v" + m.version + "/Velmur-for-Mac.zip" &&
            std::regex_search(m.sha256.begin(), m.sha256.end(), digest_pattern());
  if (!ok) return fail_invalid(std::string(kDetailsMessage));
  return {};
}

// Admits only https addresses with no user, password, port or fragment. Scheme and host compare
// exactly, so upper-case spellings fail.
bool UpdatePolicy::allows(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme != "https") return false;
  if (parts->user || parts->password || parts->port || parts->fragment) return false;
  if (!parts->host) return false;
  auto path = percent_decode(parts->path);
  if (!path) return false;
  // On assetHost, once empty pieces are dropped, the path must be exactly assetFolder, then an
  // all-digit piece, then a name. A query is allowed here.
  if (*parts->host == assetHost) {
    auto p = pieces(*path);
    if (p.size() != 3 || p[0] != assetFolder || p[1].empty() || p[2].empty()) return false;
    for (char c : p[1]) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  // On releaseHost a query is never allowed. The two latest addresses are compared as whole
  // strings, and any other path must match the versioned download pattern.
  if (*parts->host != releaseHost) return false;
  if (parts->query) return false;
  if (url == manifestURL() || url == packageURL()) return true;
  return std::regex_search(path->begin(), path->end(), download_path_pattern());
}

Result<void> UpdatePolicy::verifyPackage(const std::filesystem::path& file, const UpdateManifest& manifest) {
  std::error_code ec;
  // The error-code overload turns a missing or unreadable file into a system failure instead of an
  // exception.
  const std::uintmax_t length = std::filesystem::file_size(file, ec);
  if (ec) return fail_system(fmt::format("Could not open \"{}\": {}.", file.string(), ec.message()));
  // The size is checked first, so a wrong-sized file is rejected without hashing. A negative
  // signed size casts to a huge unsigned value and never matches.
  if (length != static_cast<std::uint64_t>(manifest.size)) {
    return fail_invalid("The downloaded update size does not match its signed details.");
  }
  auto digest = platform::digest::sha256_file_hex(file);
  if (!digest) {
    return fail_system(fmt::format("Could not {} \"{}\": {}.", digest.error().action, file.string(),
                                   digest.error().code.message()));
  }
  // The signed digest is lower-cased before the comparison, so upper-case hex in the record still
  // matches.
  if (*digest != base::unicode::to_lower(manifest.sha256)) {
    return fail_invalid("The downloaded update failed its integrity check.");
  }
  return {};
}

// Fills the code-signing requirement text with teamID and bundleID.
std::string signing_requirement() {
  return fmt::format(R"(anchor apple generic and certificate leaf[subject.OU] = "{}" and identifier "{}")",
                     UpdatePolicy::teamID, UpdatePolicy::bundleID);
}

// A non-HTTP response, any status outside 200 to 299 (so 3xx and 304 as well), a missing final
// address or an address that allows refuses all get the same invalid failure.
Result<void> validateResponse(const UpdateResponse& response) {
  if (!response.is_http || response.status_code < 200 || response.status_code > 299 || !response.url ||
      !UpdatePolicy::allows(*response.url)) {
    return fail_invalid("The update server returned an unexpected response.");
  }
  return {};
}

// An absent new address is refused.
bool redirectAllowed(const std::optional<std::string>& new_url) {
  return new_url.has_value() && UpdatePolicy::allows(*new_url);
}

}  // namespace update_core
