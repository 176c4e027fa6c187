/*
 * Seals a bundle by listing every regular file below it, except its own Contents/_CodeSignature,
 * with a SHA-256 digest and an executable flag, and signing that list with an Ed25519 key through
 * libsodium. seal_bundle seals nested bundles innermost first so the outer list covers their
 * seals, and can staple a ticket signing the list's digest. verify_seal checks the signature
 * against an anchor key, then compares the parsed list both ways with a fresh inventory;
 * verify_ticket checks only the ticket.
 */
#include "codesign/seal.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "bundle/bundle.hpp"
#include "platform/digest.hpp"

namespace codesign {
namespace {

namespace fs = std::filesystem;

// 16 MiB cap on each seal file read back.
constexpr std::uintmax_t kSealFileBytesMax = 16u << 20;
constexpr std::string_view kHeader = "velmur-seal 1";

void ensure_sodium() {
  // The function-local static runs sodium_init once per process, even with concurrent callers.
  static const int ready = sodium_init();
  (void)ready;
}

fs::path signature_dir(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature"; }

struct FileEntry {
  std::string sha256;
  bool executable = false;
};

bool is_nested_bundle(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".app" || ext == ".appex" || ext == ".framework";
}

std::expected<std::string, std::string> read_small(const fs::path& path) {
  std::error_code ec;
  // The size is checked before opening, so a missing or oversized file is refused without reading
  // it.
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  if (size > kSealFileBytesMax) return std::unexpected(fmt::format("{}: too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  auto digest = platform::digest::sha256_file_hex(path);
  if (!digest) {
    return std::unexpected(fmt::format("{}: {}", path.string(),
                                       digest.error().action == "open" ? "cannot be read" : "read error"));
  }
  return *digest;
}

// Every regular file below the bundle except its own seal, by relative path;
// the nested bundles found on the way.
struct Inventory {
  std::map<std::string, FileEntry> files;
  std::vector<fs::path> nested;
};

std::expected<Inventory, std::string> take_inventory(const fs::path& bundle) {
  Inventory inv;
  std::error_code ec;
  const fs::path own = signature_dir(bundle);
  fs::recursive_directory_iterator it(bundle, ec), end;
  if (ec) return std::unexpected(fmt::format("{}: {}", bundle.string(), ec.message()));
  // increment reports errors through ec, which the next pass checks before touching the entry.
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("{}: {}", bundle.string(), ec.message()));
    const fs::path& p = it->path();
    // symlink_status rather than status, so a link is seen as a link and not followed.
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", p.string(), ec.message()));
    std::string rel = p.lexically_relative(bundle).generic_string();
    // The list is line-based, so a name holding a line break could not be stored in it.
    if (rel.find('\n') != std::string::npos) return std::unexpected(fmt::format("{}: a line break in a file name", p.string()));
    if (fs::is_symlink(st)) return std::unexpected(fmt::format("{}: a symbolic link", rel));
    if (fs::is_directory(st)) {
      // The bundle's own seal directory is skipped with its contents; nested bundles are recorded
      // but still descended into, so their files, seals included, also land in the outer list.
      if (p == own) {
        it.disable_recursion_pending();
      } else if (is_nested_bundle(p)) {
        inv.nested.push_back(p);
      }
      continue;
    }
    if (!fs::is_regular_file(st)) return std::unexpected(fmt::format("{}: not a regular file", rel));
    auto digest = sha256_file(p);
    if (!digest) return std::unexpected(digest.error());
    // Any of the owner, group or other execute bits marks the file executable.
    bool exec = (static_cast<unsigned>(st.permissions()) & 0111u) != 0;
    inv.files.emplace(rel, FileEntry{*digest, exec});
  }
  return inv;
}

std::string resources_text(const Identity& id, const std::map<std::string, FileEntry>& files) {
  std::string out = fmt::format("{}\nidentifier {}\nteam {}\n", kHeader, id.identifier, id.team);
  // One line per file in map order, sorted by relative path: "file", 64 hex digits, x or -, then
  // the path.
  for (const auto& [path, entry] : files) out += fmt::format("file {} {} {}\n", entry.sha256, entry.executable ? 'x' : '-', path);
  return out;
}

std::string sign_text(std::string_view message, std::span<const std::uint8_t> secret_key) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  // The encoded length counts a terminating NUL, which pop_back removes before the newline is
  // added.
  std::string b64(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return b64 + "\n";
}

bool signature_holds(std::string_view message, std::string_view signature_text, std::span<const std::uint8_t> key) {
  while (!signature_text.empty() && signature_text.back() == '\n') signature_text.remove_suffix(1);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::size_t len = 0;
  const char* end = nullptr;
  // The decode must consume the whole text and yield exactly crypto_sign_BYTES, and the key must
  // be a public key's size, before the signature is checked.
  if (sodium_base642bin(sig.data(), sig.size(), signature_text.data(), signature_text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != signature_text.data() + signature_text.size() || len != sig.size() || key.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes; a failure while flushing leaves the stream failed, which the next check
  // reports.
  out.close();
  if (!out) return std::unexpected(fmt::format("{}: cannot be written", path.string()));
  return {};
}

std::expected<std::map<std::string, FileEntry>, std::string> parse_resources(std::string_view text, Identity& id) {
  std::map<std::string, FileEntry> files;
  std::istringstream in{std::string(text)};
  std::string line;
  // The first three lines must be the header, identifier and team, in that order; the header must
  // match exactly.
  if (!std::getline(in, line) || line != kHeader) return std::unexpected("the seal has an unknown format");
  if (!std::getline(in, line) || !line.starts_with("identifier ")) return std::unexpected("the seal names no identifier");
  id.identifier = line.substr(11);
  if (!std::getline(in, line) || !line.starts_with("team ")) return std::unexpected("the seal names no team");
  id.team = line.substr(5);
  // Each remaining line needs at least 73 characters: "file " is 5, the digest fills 5 to 68, then
  // a space at 69, the flag at 70, a space at 71 and a path of at least one character from 72.
  while (std::getline(in, line)) {
    // "file " + 64 hex + " " + x|- + " " + path
    if (line.size() < 5 + 64 + 3 + 1 || !line.starts_with("file ") || line[69] != ' ' || line[71] != ' ' ||
        (line[70] != 'x' && line[70] != '-')) {
      return std::unexpected("the seal has a malformed line");
    }
    // A duplicate path is an error rather than replacing the first entry.
    if (!files.emplace(line.substr(72), FileEntry{line.substr(5, 64), line[70] == 'x'}).second) {
      return std::unexpected("the seal lists a file twice");
    }
  }
  return files;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> anchor_key() {
  ensure_sodium();
  const char* env = std::getenv("VELMUR_CODESIGN_ANCHOR_KEY");
  // VELMUR_CODESIGN_ANCHOR_KEY, when set, replaces the built-in key.
  std::string_view text = env != nullptr ? std::string_view(env) : kReleaseAnchorKeyBase64;
  std::vector<std::uint8_t> key(crypto_sign_PUBLICKEYBYTES);
  std::size_t len = 0;
  const char* end = nullptr;
  // The base64 must decode completely to exactly a public key's 32 bytes.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != key.size()) {
    return std::unexpected("the anchor key is not 32 bytes of base64");
  }
  return key;
}

std::expected<void, std::string> seal_bundle(const fs::path& bundle, const Identity& identity,
                                             std::span<const std::uint8_t> secret_key, bool staple) {
  ensure_sodium();
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return std::unexpected("the signing key is not 64 bytes");
  // This first inventory only finds nested bundles; files are listed again after those are sealed.
  auto first = take_inventory(bundle);
  if (!first) return std::unexpected(first.error());
  // Innermost first: an outer seal covers the inner seals' files.
  auto nested = first->nested;
  // Sorted by component count, deepest first:
  // X.app/Contents/Frameworks/A.framework/Contents/PlugIns/B.appex is sealed before A.framework,
  // whose list then includes B's seal files.
  std::sort(nested.begin(), nested.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& inner : nested) {
    auto b = bundle::Bundle::open(inner);
    // Each nested bundle is sealed under its own identifier with the outer team, and never
    // stapled.
    auto id = b ? b->identifier() : std::nullopt;
    if (!id) return std::unexpected(fmt::format("{}: the nested bundle has no identifier", inner.string()));
    if (auto sealed = seal_bundle(inner, Identity{*id, identity.team}, secret_key, false); !sealed) return sealed;
  }
  // Taken after the nested seals are written, so their CodeResources and CodeSignature digests are
  // in this list.
  auto inv = take_inventory(bundle);
  if (!inv) return std::unexpected(inv.error());
  std::error_code ec;
  fs::create_directories(signature_dir(bundle), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", signature_dir(bundle).string(), ec.message()));
  const std::string resources = resources_text(identity, inv->files);
  if (auto w = write_file(signature_dir(bundle) / "CodeResources", resources); !w) return w;
  if (auto w = write_file(signature_dir(bundle) / "CodeSignature", sign_text(resources, secret_key)); !w) return w;
  // An old ticket is removed first so it cannot outlive the seal it approved; a missing file is no
  // error here.
  fs::remove(signature_dir(bundle) / "Ticket", ec);
  if (staple) {
    // The ticket signs a version line and the hex SHA-256 of the exact resources text.
    std::string approval = "velmur-ticket 1\n" + platform::digest::sha256_hex(resources);
    if (auto w = write_file(signature_dir(bundle) / "Ticket", sign_text(approval, secret_key)); !w) return w;
  }
  return {};
}

std::expected<Identity, std::string> verify_seal(const fs::path& bundle, std::span<const std::uint8_t> anchor, bool deep) {
  ensure_sodium();
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) return std::unexpected(fmt::format("{}: no such bundle", bundle.string()));
  auto resources = read_small(signature_dir(bundle) / "CodeResources");
  auto signature = read_small(signature_dir(bundle) / "CodeSignature");
  // A missing or unreadable file, or one over 16 MiB, reads as unsigned.
  if (!resources || !signature) return std::unexpected(fmt::format("{}: code object is not signed at all", bundle.string()));
  // The signature is checked before parsing, so only a signed list reaches the parser.
  if (!signature_holds(*resources, *signature, anchor)) {
    return std::unexpected(fmt::format("{}: the seal is not signed by the release key", bundle.string()));
  }
  Identity id;
  auto sealed = parse_resources(*resources, id);
  if (!sealed) return std::unexpected(fmt::format("{}: {}", bundle.string(), sealed.error()));
  // The inventory skips the signature directory, so besides the three seal files nothing may sit
  // there; a listing error leaves this loop empty.
  for (const auto& entry : fs::directory_iterator(signature_dir(bundle), ec)) {
    auto name = entry.path().filename().string();
    if (name != "CodeResources" && name != "CodeSignature" && name != "Ticket") {
      return std::unexpected(fmt::format("{}: file added: Contents/_CodeSignature/{}", bundle.string(), name));
    }
  }
  auto inv = take_inventory(bundle);
  if (!inv) return std::unexpected(fmt::format("{}: {}", bundle.string(), inv.error()));
  // Compared both ways: every sealed entry must exist with the same digest and flag, and every
  // present file must be sealed.
  for (const auto& [path, entry] : *sealed) {
    auto it = inv->files.find(path);
    if (it == inv->files.end()) return std::unexpected(fmt::format("{}: file missing: {}", bundle.string(), path));
    if (it->second.sha256 != entry.sha256 || it->second.executable != entry.executable) {
      return std::unexpected(fmt::format("{}: file modified: {}", bundle.string(), path));
    }
  }
  for (const auto& [path, entry] : inv->files) {
    if (!sealed->contains(path)) return std::unexpected(fmt::format("{}: file added: {}", bundle.string(), path));
  }
  // A shallow check of each inner bundle suffices, because the recursive inventory lists nested
  // bundles at every depth.
  if (deep) {
    for (const auto& inner : inv->nested) {
      if (auto ok = verify_seal(inner, anchor, false); !ok) return std::unexpected(ok.error());
    }
  }
  return id;
}

std::expected<void, std::string> verify_ticket(const fs::path& bundle, std::span<const std::uint8_t> anchor) {
  ensure_sodium();
  auto resources = read_small(signature_dir(bundle) / "CodeResources");
  auto ticket = read_small(signature_dir(bundle) / "Ticket");
  // Either file missing or unreadable counts as no ticket; the seal's own signature is not checked
  // here.
  if (!resources || !ticket) return std::unexpected(fmt::format("{}: no ticket is stapled to this bundle", bundle.string()));
  if (!signature_holds("velmur-ticket 1\n" + platform::digest::sha256_hex(*resources), *ticket, anchor)) {
    return std::unexpected(fmt::format("{}: the stapled ticket does not approve this seal", bundle.string()));
  }
  return {};
}

std::expected<Requirement, std::string> parse_requirement(std::string_view text) {
  Requirement req;
  bool anchor = false;
  auto quoted = [](std::string_view s) -> std::optional<std::string> {
    // The value must be wrapped in double quotes with none inside, so escaped quotes are not
    // accepted.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    s = s.substr(1, s.size() - 2);
    if (s.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(s);
  };
  std::size_t start = 0;
  // The <= lets empty text, or text ending in " and ", produce an empty last clause, which is then
  // rejected.
  while (start <= text.size()) {
    std::size_t sep = text.find(" and ", start);
    // Clauses are split on " and ": identifier "a.b" and certificate leaf[subject.OU] = "T1" sets
    // identifier to a.b and team to T1.
    std::string_view clause = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    constexpr std::string_view kLeaf = "certificate leaf[subject.OU] = ";
    constexpr std::string_view kIdentifier = "identifier ";
    // Each clause kind may appear once; a repeat falls to the error branch. The anchor clause is
    // accepted but not stored.
    if (clause == "anchor apple generic" && !anchor) {
      anchor = true;
    } else if (clause.starts_with(kLeaf) && !req.team && quoted(clause.substr(kLeaf.size()))) {
      req.team = quoted(clause.substr(kLeaf.size()));
    } else if (clause.starts_with(kIdentifier) && !req.identifier && quoted(clause.substr(kIdentifier.size()))) {
      req.identifier = quoted(clause.substr(kIdentifier.size()));
    } else {
      return std::unexpected(fmt::format("unsupported requirement clause \"{}\"", clause));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 5;
  }
  return req;
}

bool satisfies(const Identity& identity, const Requirement& requirement) {
  // A field the requirement leaves empty matches any identity.
  return (!requirement.team || *requirement.team == identity.team) &&
         (!requirement.identifier || *requirement.identifier == identity.identifier);
}

}  // namespace codesign
