// velmur-codesign: checks (and, for release builds, writes) the code seal of an
// application bundle.
//
//   velmur-codesign --verify [--deep] [--strict] [--test-requirement =REQ] BUNDLE
//       exit 0: the seal is signed by the release key, matches every file
//       (with --deep, nested bundles' seals too) and satisfies REQ;
//       1: the seal is missing, altered or signed by another key;
//       3: the seal is valid but does not satisfy REQ.
//   velmur-codesign --validate-ticket BUNDLE
//       exit 0: a ticket approving the bundle's current seal is stapled; else 1.
//   velmur-codesign --sign --key-file FILE --identifier ID --team TEAM [--staple] BUNDLE
//       FILE holds the 64-byte Ed25519 secret key in base64; nested bundles are
//       sealed with the identifiers of their Info.plist.
// Usage errors exit 2. Checks are always strict (--strict is accepted).
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codesign/seal.hpp"

namespace {

int usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "velmur-codesign: {}\n", problem);
  fmt::print(stderr,
             "usage: velmur-codesign --verify [--deep] [--strict] [--test-requirement =REQ] BUNDLE\n"
             "       velmur-codesign --validate-ticket BUNDLE\n"
             "       velmur-codesign --sign --key-file FILE --identifier ID --team TEAM [--staple] BUNDLE\n");
  return 2;
}

std::optional<std::vector<std::uint8_t>> read_secret_key(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<std::uint8_t> key(crypto_sign_SECRETKEYBYTES);
  std::size_t len = 0;
  if (!in.good() && !in.eof()) return std::nullopt;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 || len != key.size()) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  enum class Mode { none, verify, ticket, sign } mode = Mode::none;
  bool deep = false, staple = false;
  std::optional<std::string> requirement, key_file, identifier, team, bundle;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      usage("");
      return 0;
    } else if (a == "--verify") {
      mode = Mode::verify;
    } else if (a == "--validate-ticket") {
      mode = Mode::ticket;
    } else if (a == "--sign") {
      mode = Mode::sign;
    } else if (a == "--deep") {
      deep = true;
    } else if (a == "--strict") {
    } else if (a == "--staple") {
      staple = true;
    } else if (a == "--test-requirement") {
      if (!value(requirement)) return usage("--test-requirement needs a value");
    } else if (a == "--key-file") {
      if (!value(key_file)) return usage("--key-file needs a value");
    } else if (a == "--identifier") {
      if (!value(identifier)) return usage("--identifier needs a value");
    } else if (a == "--team") {
      if (!value(team)) return usage("--team needs a value");
    } else if (a.starts_with("-")) {
      return usage(fmt::format("unknown option \"{}\"", a));
    } else if (!bundle) {
      bundle = std::string(a);
    } else {
      return usage("give one bundle");
    }
  }
  if (mode == Mode::none) return usage("give --verify, --validate-ticket or --sign");
  if (!bundle) return usage("give a bundle");

  if (mode == Mode::sign) {
    if (!key_file || !identifier || !team) return usage("--sign needs --key-file, --identifier and --team");
    auto key = read_secret_key(*key_file);
    if (!key) {
      fmt::print(stderr, "velmur-codesign: {}: not a base64 Ed25519 secret key\n", *key_file);
      return 1;
    }
    auto sealed = codesign::seal_bundle(*bundle, {*identifier, *team}, *key, staple);
    sodium_memzero(key->data(), key->size());
    if (!sealed) {
      fmt::print(stderr, "velmur-codesign: {}\n", sealed.error());
      return 1;
    }
    return 0;
  }

  auto anchor = codesign::anchor_key();
  if (!anchor) {
    fmt::print(stderr, "velmur-codesign: {}\n", anchor.error());
    return 1;
  }
  if (mode == Mode::ticket) {
    if (auto ok = codesign::verify_ticket(*bundle, *anchor); !ok) {
      fmt::print(stderr, "{}\n", ok.error());
      return 1;
    }
    fmt::print(stderr, "{}: the validate action worked\n", *bundle);
    return 0;
  }
  std::optional<codesign::Requirement> req;
  if (requirement) {
    std::string_view text = *requirement;
    if (!text.starts_with("=")) return usage("--test-requirement takes \"=\" and the requirement text");
    auto parsed = codesign::parse_requirement(text.substr(1));
    if (!parsed) {
      fmt::print(stderr, "velmur-codesign: {}\n", parsed.error());
      return 1;
    }
    req = *parsed;
  }
  auto identity = codesign::verify_seal(*bundle, *anchor, deep);
  if (!identity) {
    fmt::print(stderr, "{}\n", identity.error());
    return 1;
  }
  if (req && !codesign::satisfies(*identity, *req)) {
    fmt::print(stderr, "{}: test-requirement: code failed to satisfy specified code requirement(s)\n", *bundle);
    return 3;
  }
  return 0;
}
