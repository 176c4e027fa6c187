#include "velmur_tts/velmur_models.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/abandoned.hpp"
#include "base/rename_no_replace.hpp"
#include "platform/app_group.hpp"
#include "platform/digest.hpp"
#include "platform/file_copy.hpp"
#include "platform/log.hpp"
#include "platform/model_manifest.hpp"
#include "velmur_tts/http_session.hpp"
#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestMaxBytes = 16u << 20;

const platform::log::Logger& logger() {
  static const platform::log::Logger log("com.tarvo.velmurmac", "models");
  return log;
}

std::string pathText(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  return text.str();
}

VelmurModels::Manifest readManifest(const fs::path& folder) {
  return VelmurModels::decodeManifest(readFile(folder / "bundle.json"));
}

// A folder on its way into target's place, and then the folder it replaced,
// wait inside a claimed folder beside the target,
// ".<name>.installing-<pid>-<16 hex digits>", until this process removes it;
// a process killed before that leaves it to the next install or download of
// the same target, which removes it (never one a live process holds).
base::NameForm installingForm(const fs::path& target) {
  return base::NameForm::beside(target, ".", ".installing-", "");
}

base::ClaimedFolder claimInstalling(const fs::path& target) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const base::NameForm form = installingForm(target);
  base::remove_abandoned_folders(parent, form);
  auto claimed = base::ClaimedFolder::create(parent, form);
  if (!claimed) throw fs::filesystem_error("cannot create a folder beside the target", target, claimed.error());
  return std::move(*claimed);
}

// Where a swap without an exchange parks the replaced folder inside the claim.
fs::path replacedIn(const base::ClaimedFolder& holder) { return holder.path() / "replaced"; }

// Puts incoming, a folder inside the claimed holder, in target's place in one
// step where the file system allows (an exchange of the two names), so a
// reader never finds the target missing or half-written. The replaced folder
// ends up inside the holder, which the caller removes.
void swapIn(const base::ClaimedFolder& holder, const fs::path& incoming, const fs::path& target) {
  // No target: put in place without replacing whatever takes the name meanwhile.
  const std::error_code placed = base::rename_no_replace(incoming, target);
  if (!placed) return;
  if (placed != std::errc::file_exists && placed != std::errc::directory_not_empty) {
    throw fs::filesystem_error("cannot rename", incoming, target, placed);
  }
  if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw fs::filesystem_error("cannot replace the folder", incoming, target,
                               std::error_code(errno, std::generic_category()));
  }
  // No exchange here: move the old folder aside first (briefly absent). In
  // that moment something else may take the name: it is never replaced.
  const fs::path old = replacedIn(holder);
  fs::rename(target, old);
  if (const std::error_code moved = base::rename_no_replace(incoming, target)) {
    (void)base::rename_no_replace(old, target);
    throw fs::filesystem_error("cannot rename", incoming, target, moved);
  }
}

// After a failed swap: the holder goes unless it still holds the replaced
// folder (it could not be put back), which then stays for the user to recover
// until the next install or download of the target.
void abandonSwap(base::ClaimedFolder& holder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(replacedIn(holder), ec))) holder.remove();
}

// The common backup tools skip a folder holding this tag; the folder can be
// installed again from its source.
void excludeFromBackup(const fs::path& folder) {
  std::ofstream tag(folder / "CACHEDIR.TAG", std::ios::binary | std::ios::trunc);
  tag << "Signature: 8a477f597d28d172789f06886806bc55\n"
         "# This folder holds a model installed by VelmurTTS; backups may skip it.\n";
  tag.close();
  if (!tag) {
    throw fs::filesystem_error("cannot exclude the folder from backups", folder,
                               std::error_code(EIO, std::generic_category()));
  }
}

std::string joinUrl(const std::string& base, std::string_view path) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url.push_back('/');
  // Percent-encode what a URL path cannot carry literally; keep the slashes.
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

void runDownload(const std::string& baseUrl, const fs::path& target,
                 const std::function<void(double)>& progress, std::stop_token stop) {
  HttpSession& session = HttpSession::shared();
  const std::string manifestUrl = joinUrl(baseUrl, "bundle.json");
  const auto response = session.data(manifestUrl, kManifestMaxBytes, stop);
  if (response.status < 200 || response.status > 299) {
    throw VelmurError(fmt::format("bundle.json: HTTP {}", response.status));
  }
  const VelmurModels::Manifest manifest = VelmurModels::decodeManifest(response.body);
  for (const auto& file : manifest.files) {
    if (!VelmurModels::isContainedPath(file.path)) {
      throw VelmurError(fmt::format("bundle.json lists \"{}\", which is not a path inside the model folder",
                                    file.path));
    }
  }

  if (VelmurModels::isInstalled(target)) {
    try {
      if (readManifest(target).built == manifest.built) {
        if (progress) progress(1.0);
        return;
      }
    } catch (const std::exception&) {
      // An unreadable installed manifest: replace the folder.
    }
  }

  const fs::path staging =
      target.parent_path() / fmt::format("{}.partial-{}", target.filename().string(), manifest.built);
  fs::create_directories(staging);
  const fs::path downloads = staging / ".downloads";

  std::int64_t total = 0;
  for (const auto& file : manifest.files) total += std::max<std::int64_t>(file.size, 0);
  std::int64_t done = 0;
  auto report = [&](std::int64_t bytes) {
    if (!progress) return;
    progress(total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) : 1.0);
  };

  for (const auto& file : manifest.files) {
    if (stop.stop_requested()) throw CancellationError();
    const fs::path destination = staging / file.path;
    // Also refuses a destination reached through a link inside the staging folder.
    const fs::path resolved = fs::weakly_canonical(destination);
    const fs::path root = fs::weakly_canonical(staging);
    const auto [rootEnd, resolvedAt] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (rootEnd != root.end() || resolvedAt == resolved.end()) {
      throw VelmurError(fmt::format("bundle.json lists \"{}\", which is not a path inside the model folder",
                                    file.path));
    }
    if (!VelmurModels::fileMatches(destination, file.size, file.sha256)) {
      fs::create_directories(downloads);
      // Named by our own digest of the path, never by text from the server.
      const fs::path temporary = downloads / platform::digest::sha256_hex(file.path);
      logger().debug(fmt::format("downloading {}", file.path));
      const auto got = session.download(
          joinUrl(baseUrl, file.path), temporary, std::max<std::int64_t>(file.size, 0),
          [&](std::int64_t written) { report(done + written); }, stop);
      if (!got.tooLong && (got.status < 200 || got.status > 299)) {
        throw VelmurError(fmt::format("{}: HTTP {}", file.path, got.status));
      }
      std::error_code ec;
      if (got.tooLong || !VelmurModels::fileMatches(temporary, file.size, file.sha256)) {
        fs::remove(temporary, ec);
        throw VelmurError(fmt::format("{} does not match its size or SHA-256", file.path));
      }
      fs::create_directories(destination.parent_path());
      fs::remove(destination, ec);
      fs::rename(temporary, destination);
    }
    done += std::max<std::int64_t>(file.size, 0);
    report(done);
  }
  std::error_code ec;
  fs::remove_all(downloads, ec);

  // The manifest goes in last: a staging folder never holds one before all of
  // its files are in place.
  {
    std::ofstream out(staging / "bundle.json", std::ios::binary | std::ios::trunc);
    out << response.body;
    out.close();
    if (!out) {
      throw fs::filesystem_error("cannot write the manifest", staging / "bundle.json",
                                 std::error_code(EIO, std::generic_category()));
    }
  }
  excludeFromBackup(staging);
  base::ClaimedFolder holder = claimInstalling(target);
  const fs::path incoming = holder.path() / "new";
  try {
    fs::rename(staging, incoming);
    swapIn(holder, incoming, target);
  } catch (...) {
    (void)base::rename_no_replace(incoming, staging);  // the verified files stay for the next attempt
    abandonSwap(holder);
    throw;
  }
  holder.remove();
  logger().info(fmt::format("installed model build {} at {}", manifest.built, pathText(target)));
}

}  // namespace

VelmurModels::Manifest VelmurModels::decodeManifest(std::string_view json) {
  auto decoded = platform::model_manifest::decode_manifest(json);
  if (!decoded) throw DecodingError(decoded.error());
  Manifest manifest;
  manifest.built = decoded->built;
  for (auto& f : decoded->files) manifest.files.push_back({std::move(f.path), f.size, std::move(f.sha256)});
  return manifest;
}

fs::path VelmurModels::defaultDirectory() {
  // Without a home folder, relative to the working folder.
  const fs::path home = platform::app_group::userDataHome().value_or(fs::path());
  return home / "VelmurTTS" / "models" / "";
}

bool VelmurModels::isContainedPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool VelmurModels::isInstalled(const fs::path& folder) {
  Manifest manifest;
  try {
    manifest = readManifest(folder);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& file : manifest.files) {
    if (!isContainedPath(file.path)) return false;
    std::error_code ec;
    if (!fs::exists(folder / file.path, ec)) return false;
  }
  return true;
}

fs::path VelmurModels::install(const fs::path& source, const fs::path& target) {
  Manifest wanted;
  try {
    wanted = readManifest(source);
  } catch (const std::exception&) {
    throw VelmurError(pathText(source) + " has no readable bundle.json");
  }
  if (isInstalled(target)) {
    try {
      if (readManifest(target).built == wanted.built) return target;
    } catch (const std::exception&) {
      // Replaced below.
    }
  }
  const fs::path clean = target.has_filename() ? target : target.parent_path();
  fs::create_directories(clean.parent_path());
  base::ClaimedFolder holder = claimInstalling(clean);
  const fs::path staging = holder.path() / "new";
  try {
    if (auto copied = platform::file_copy::copy_folder(source, staging); !copied) {
      throw fs::filesystem_error("cannot copy", copied.error().from, copied.error().to, copied.error().code);
    }
    excludeFromBackup(staging);
    swapIn(holder, staging, clean);
  } catch (...) {
    abandonSwap(holder);
    throw;
  }
  holder.remove();
  return target;
}

std::future<void> VelmurModels::download(std::string baseUrl, fs::path target,
                                         std::function<void(double)> progress,
                                         std::stop_token stop) {
  if (!target.has_filename()) target = target.parent_path();
  return std::async(std::launch::async, [baseUrl = std::move(baseUrl), target = std::move(target),
                                         progress = std::move(progress), stop = std::move(stop)] {
    runDownload(baseUrl, target, progress, stop);
  });
}

bool VelmurModels::fileMatches(const fs::path& file, std::int64_t size, std::string_view sha256) {
  std::error_code ec;
  const auto actual = fs::file_size(file, ec);
  if (ec || static_cast<std::int64_t>(actual) != size) return false;
  auto digest = platform::digest::sha256_file_hex(file);
  if (!digest) {
    throw std::system_error(digest.error().code,
                            fmt::format("cannot {} {}", digest.error().action, file.string()));
  }
  return *digest == sha256;
}

}  // namespace velmur_tts
