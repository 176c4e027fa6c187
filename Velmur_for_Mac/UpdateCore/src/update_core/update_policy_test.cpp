/*
 * Tests for UpdatePolicy and UpdateManifest: feed decoding, signature and field rules in verify,
 * version ordering, address admission, response and redirect checks, and package size and digest
 * checks. Signer supplies signed records and a policy that holds its key. Each table-driven test
 * runs its cases under SCOPED_TRACE, so a failure names the case.
 */
#include "update_core/update_policy.hpp"

#include <sodium.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "update_core/crypto.hpp"
#include "update_core/testing/signer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace update_core {
namespace {

// Copies of the two verify messages; a change in the implementation must be mirrored here.
constexpr std::string_view kSignature = "The update signature is missing or invalid.";
constexpr std::string_view kDetails = "The signed update details are invalid or belong to another application.";

using testing::Signer;

// Requires a failure of kind invalid with exactly this text. ASSERT_FALSE returns only from this
// helper, so the calling test goes on.
void expect_failure(const Result<void>& r, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpdateFailure::Kind::invalid);
  EXPECT_EQ(r.error().message, message);
}

// Checks that the shipped 44-character base64 key decodes to the 32 bytes verify demands.
TEST(UpdatePolicy, BuiltInKeyIsA32ByteKey) {
  auto policy = UpdatePolicy::fromBase64Key(kUpdateSigningKeyBase64);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->key().size(), 32u);
  EXPECT_EQ(kUpdateSigningKeyBase64.size(), 44u);
}

// A record from the signer round-trips through decode and encode and verifies. Its signed payload
// is pinned byte for byte.
TEST(UpdatePolicy, SignedFeedDecodesAndVerifies) {
  Signer signer;
  auto m = signer.manifest("1.2.3", 1000);
  // Keys in another order, spacing, escaped "/" and an unsigned extra key do not matter.
  std::string feed = fmt::format(
      R"({{ "signature": "{}", "extra": [1, 2], "size": {}, "sha256": "{}", "published": "{}", "notes": "{}",
          "fileName": "{}", "downloadUrl": "{}", "version": "{}" }})",
      m.signature, m.size, m.sha256, m.published, m.notes, m.fileName, Signer::escape_slashes(m.downloadUrl), m.version);
  // decode must ignore the unsigned "extra" key and accept escaped slashes, giving a record equal
  // to the signed one.
  auto decoded = UpdateManifest::decode(feed);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
  EXPECT_TRUE(signer.policy().verify(*decoded));
  EXPECT_EQ(UpdateManifest::decode(m.encode()).value(), m);

  // The payload has its keys in alphabetical order, no whitespace, size as a bare number and no
  // signature field. Any change to this format makes existing signatures fail verify.
  auto payload = m.signedPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, fmt::format(R"({{"downloadUrl":"{}","fileName":"Velmur-for-Mac.zip","notes":"{}","published":"{}","sha256":"{}","size":1000,"version":"1.2.3"}})",
                                  m.downloadUrl, m.notes, m.published, m.sha256));
}

// Starts from a valid encoding and, in each case, breaks one key's type or name; every case must
// make decode fail.
TEST(UpdateManifest, DecodingNeedsEveryKeyWithItsType) {
  Signer signer;
  std::string good = signer.manifest("1.0", 5).encode();
  struct Case {
    std::string_view name, from, to;
  } cases[] = {
      {"size as text", R"("size":5)", R"("size":"5")"},
      {"size as fraction", R"("size":5)", R"("size":5.5)"},
      {"version as number", R"("version":"1.0")", R"("version":1.0)"},
      {"missing notes", R"("notes":)", R"("notes_":)"},
      {"missing published", R"("published":)", R"("x":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string feed = good;
    // Guards against a case whose search text no longer occurs in the encoding, which would
    // otherwise test nothing.
    auto at = feed.find(c.from);
    ASSERT_NE(at, std::string::npos);
    feed.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(UpdateManifest::decode(feed));
  }
  // A non-object top level and truncated JSON must also fail.
  EXPECT_FALSE(UpdateManifest::decode("[1]"));
  EXPECT_FALSE(UpdateManifest::decode("{"));
}

TEST(UpdatePolicy, EverySignatureFailureGivesTheSignatureMessage) {
  Signer signer, other;
  auto m = signer.manifest("2.0", 10);
  struct Case {
    std::string name;
    UpdatePolicy policy;
    UpdateManifest manifest;
  };
  // Copies the good record and applies one change without re-signing, so the old signature no
  // longer covers the data.
  auto altered = [&](auto change) {
    auto copy = m;
    change(copy);
    return copy;
  };
  // The first four cases vary the key. The signature cases expect strict base64 decoding to reject
  // a line break, missing padding, a space and the URL-safe alphabet.
  std::vector<Case> cases{
      {"31-byte key", UpdatePolicy(std::vector<std::uint8_t>(31, 1)), m},
      {"33-byte key", UpdatePolicy(std::vector<std::uint8_t>(33, 1)), m},
      {"other key", other.policy(), m},
      {"all-zero key", UpdatePolicy(std::vector<std::uint8_t>(32, 0)), m},
      {"signature with a line break", signer.policy(), altered([](auto& x) { x.signature.insert(20, "\n"); })},
      {"signature without padding", signer.policy(), altered([](auto& x) { x.signature.pop_back(); x.signature.pop_back(); })},
      {"signature with a space", signer.policy(), altered([](auto& x) { x.signature += " "; })},
      {"url-safe base64", signer.policy(), altered([](auto& x) { x.signature = Signer::url_safe(x.signature); })},
      {"empty signature", signer.policy(), altered([](auto& x) { x.signature.clear(); })},
      {"short signature", signer.policy(), altered([](auto& x) { x.signature = "AAAA"; })},
      {"published altered", signer.policy(), altered([](auto& x) { x.published += "Z"; })},
      {"notes altered", signer.policy(), altered([](auto& x) { x.notes += "!"; })},
      {"size altered", signer.policy(), altered([](auto& x) { x.size += 1; })},
      // a record that breaks a field rule AND was tampered with reports the signature first
      {"version altered to bad text", signer.policy(), altered([](auto& x) { x.version = "x"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c.policy.verify(c.manifest), kSignature);
  }
}

// Each case changes one field of a fresh record and re-signs it, so only the field rules decide
// whether verify accepts it or fails with the details message.
TEST(UpdatePolicy, FieldRules) {
  Signer signer;
  const std::string base = UpdatePolicy::releaseBase();
  struct Case {
    std::string name;
    std::function<void(UpdateManifest&)> change;
    bool ok;
  };
  // Boundaries: 32766 ASCII bytes plus a two-byte sequence total exactly 32768, and one more 'a'
  // makes 32769. A size of 1073741824 equals maximumPackageBytes and passes, while one more fails.
  // "published" is never checked.
  std::vector<Case> cases{
      {"four groups", [](auto& m) { m.version = "1.2.3.4"; }, true},
      {"nine-digit group", [](auto& m) { m.version = "123456789.0"; }, true},
      {"five groups", [](auto& m) { m.version = "1.2.3.4.5"; }, false},
      {"empty group", [](auto& m) { m.version = "1..2"; }, false},
      {"leading v", [](auto& m) { m.version = "v1.2"; }, false},
      {"ten-digit group", [](auto& m) { m.version = "1234567890"; }, false},
      {"trailing line break", [](auto& m) { m.version = "1.2\n"; }, false},
      {"notes 32768 bytes", [](auto& m) { m.notes = std::string(32766, 'a') + "\xc3\xa9"; }, true},
      {"notes 32769 bytes", [](auto& m) { m.notes = std::string(32767, 'a') + "\xc3\xa9"; }, false},
      {"size 0", [](auto& m) { m.size = 0; }, false},
      {"size negative", [](auto& m) { m.size = -5; }, false},
      {"size 1", [](auto& m) { m.size = 1; }, true},
      {"size 1 GiB", [](auto& m) { m.size = 1073741824; }, true},
      {"size 1 GiB + 1", [](auto& m) { m.size = 1073741825; }, false},
      {"other file name", [](auto& m) { m.fileName = "Velmur.zip"; }, false},
      {"download of another version", [&](auto& m) { m.downloadUrl = base + "download/v9.9/Velmur-for-Mac.zip"; }, false},
      {"download host case", [&](auto& m) {
         // A capital letter in the host fails because downloadUrl is compared as an exact string.
         m.downloadUrl = "https://Releases.tarvo.dev/TarvoDev/velmurMac/releases/download/v" + m.version + "/Velmur-for-Mac.zip";
       }, false},
      {"upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'A'); }, true},
      {"63-digit digest", [](auto& m) { m.sha256 = std::string(63, 'a'); }, false},
      {"digest with a g", [](auto& m) { m.sha256 = std::string(63, 'a') + "g"; }, false},
      {"published unread", [](auto& m) { m.published = "whenever"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = signer.manifest("1.5", 100);
    const std::string url_before = m.downloadUrl;
    c.change(m);
    // A case that wrote downloadUrl keeps its value. Every other case gets the address rebuilt, so
    // a version case is judged by the version rule and not by a stale address.
    if (m.downloadUrl == url_before) {  // keep the address in step with a changed version
      m.downloadUrl = base + "download/v" + m.version + "/Velmur-for-Mac.zip";
    }
    // Re-signing after the change lets the signature pass, so any failure comes from the field
    // rules.
    signer.sign(m);
    auto r = signer.policy().verify(m);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      expect_failure(r, kDetails);
    }
  }
}

// Zero padding makes "1.0" and "1.0.0" equal, and "01.2" reads as 1.2. An unparsable side ("",
// "1.2b" or five groups) gives false.
TEST(UpdatePolicy, Newer) {
  struct Case {
    std::string_view candidate, current;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0", true}, {"1.0", "1.0.0", false}, {"1.0.0", "1.0", false}, {"1.10", "1.9", true},
      {"1.9", "1.10", false}, {"2", "1.99.99.99", true}, {"01.2", "1.1", true}, {"1.2", "", false},
      {"1.3", "1.2b", false}, {"", "1.0", false}, {"1.2.3.4.5", "1.0", false}, {"0.0.1", "0", true},
      {"999999999", "999999998.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.candidate, c.current));
    EXPECT_EQ(UpdatePolicy::newer(c.candidate, c.current), c.newer);
  }
}

// On the release host, a port, query, fragment, credentials, plain http, a case change, a space,
// an encoded line break or a wrong name is refused. On the asset host empty pieces are ignored,
// but the digit piece and exactly three pieces are required.
TEST(UpdatePolicy, Allows) {
  const std::string rel = "https://releases.tarvo.dev";
  const std::string asset = "https://assets.tarvo.dev";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {UpdatePolicy::manifestURL(), true},
      {UpdatePolicy::packageURL(), true},
      {rel + "/TarvoDev/velmurMac/releases/download/v1.2/Velmur-for-Mac.zip", true},
      {rel + "/TarvoDev/velmurMac/releases/download/v1.2/velmurMac-update.json", true},
      {rel + "/TarvoDev/velmurMac/releases/download/v1.2/Other.zip", false},
      {rel + "/TarvoDev/velmurMac/releases/download/v1.2.3.4.5/Velmur-for-Mac.zip", false},
      {rel + "/TarvoDev/velmurMac/releases/download/v1.2/Velmur-for-Mac.zip%0A", false},
      {"https://releases.tarvo.dev:443/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {UpdatePolicy::packageURL() + "?x=1", false},
      {UpdatePolicy::packageURL() + "#frag", false},
      {"http://releases.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"HTTPS://releases.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https://user@releases.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https://user:pw@releases.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https://RELEASES.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https://evil.example/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https:///TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"/TarvoDev/velmurMac/releases/latest/download/Velmur-for-Mac.zip", false},
      {"https://releases.tarvo.dev/TarvoDev/velmurMac/releases/latest/download/Velmur for Mac.zip", false},
      {asset + "/release-assets/123456/abc-def?X-Sig=1&exp=2", true},
      {asset + "//release-assets//123456///abc", true},
      {asset + "/release-assets/12a456/abc", false},
      {asset + "/release-assets/123456", false},
      {asset + "/release-assets/123456/abc/def", false},
      {asset + "/other/123456/abc", false},
      {asset + ":443/release-assets/123456/abc", false},
      {asset + "/release-assets/123456/abc#f", false},
      {"https://Assets.tarvo.dev/release-assets/123456/abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UpdatePolicy::allows(c.url), c.allowed);
  }
}

// Only 2xx responses from an admitted address pass; a 302 with an admitted address is still
// refused because the status range alone decides.
TEST(UpdatePolicy, ResponseCheckAndRedirectRule) {
  const std::string ok = UpdatePolicy::packageURL();
  struct Case {
    std::string name;
    UpdateResponse response;
    bool accepted;
  } cases[] = {
      {"200", {true, 200, ok}, true},
      {"299", {true, 299, ok}, true},
      {"304", {true, 304, ok}, false},
      {"302 refused redirect", {true, 302, ok}, false},
      {"199", {true, 199, ok}, false},
      {"not http", {false, 200, ok}, false},
      {"no url", {true, 200, std::nullopt}, false},
      {"url not admitted", {true, 200, "https://evil.example/x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateResponse(c.response);
    if (c.accepted) {
      EXPECT_TRUE(r);
    } else {
      expect_failure(r, "The update server returned an unexpected response.");
    }
  }
  // redirectAllowed follows allows and refuses a missing address.
  EXPECT_TRUE(redirectAllowed(ok));
  EXPECT_FALSE(redirectAllowed("https://evil.example/x"));
  EXPECT_FALSE(redirectAllowed(std::nullopt));
}

// Fixture with a temporary folder and one file path; write replaces the file's contents in binary
// mode.
class VerifyPackage : public ::testing::Test {
 protected:
  void write(std::string_view bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  velmur::testing::TempDir temp_{"verify-package"};
  const std::filesystem::path file_ = temp_ / "package";
};

TEST_F(VerifyPackage, SizeThenDigest) {
  // Two 1 MiB reads and a short one: the chunk boundary is crossed.
  std::string bytes(2 * 1048576 + 17, '\0');
  // Position-dependent bytes, so the chunks differ and a dropped or reordered chunk changes the
  // digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  write(bytes);
  // The expected digest is computed in memory in a single update, apart from the file-reading
  // path.
  platform::digest::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto digest = h.finish();
  UpdateManifest m;
  m.size = static_cast<std::int64_t>(bytes.size());
  m.sha256 = platform::digest::hex_lower(digest);
  EXPECT_TRUE(UpdatePolicy::verifyPackage(file_, m));
  // Upper-cases the lower-case hex.
  for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(UpdatePolicy::verifyPackage(file_, m)) << "an upper-case digest matches";

  auto wrong = m;
  // Replacing the first digit with a different letter guarantees a mismatch, whatever that digit
  // was.
  wrong.sha256[0] = wrong.sha256[0] == 'A' ? 'B' : 'A';
  expect_failure(UpdatePolicy::verifyPackage(file_, wrong), "The downloaded update failed its integrity check.");
  wrong = m;
  // One byte too many fails on size; -1 fails too, because it never equals an unsigned length.
  wrong.size += 1;
  expect_failure(UpdatePolicy::verifyPackage(file_, wrong), "The downloaded update size does not match its signed details.");
  wrong.size = -1;
  expect_failure(UpdatePolicy::verifyPackage(file_, wrong), "The downloaded update size does not match its signed details.");

  // Truncates the file to zero bytes.
  write("");
  m.size = 0;  // an empty file against a record of size 1 fails on size, before hashing
  m.size = 1;
  expect_failure(UpdatePolicy::verifyPackage(file_, m), "The downloaded update size does not match its signed details.");

  // A missing file is a system failure rather than invalid, and its message names the path.
  auto missing = UpdatePolicy::verifyPackage(file_.string() + ".missing", m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateFailure::Kind::system);
  EXPECT_NE(missing.error().message.find(".missing"), std::string::npos);
}

}  // namespace
}  // namespace update_core
