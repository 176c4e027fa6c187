#pragma once
// The model store: where a model folder lives by default, whether one is
// completely installed, installing one from a local copy and downloading one
// from a web server, every file checked against the size and SHA-256 digest
// its manifest (bundle.json) gives. The manifest's build number decides
// whether an installed folder is current.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmur_tts {

class VelmurModels {
 public:
  VelmurModels() = delete;

  struct Manifest {
    struct File {
      std::string path;  // relative to the folder, "/" between directories
      std::int64_t size = 0;
      std::string sha256;  // 64 lower-case hexadecimal digits
    };
    std::int64_t built = 0;
    std::vector<File> files;
  };

  // Reads "built" and "files" (each entry's "path", "size", "sha256") and
  // ignores every other key (platform/model_manifest). Throws DecodingError,
  // also for sizes whose total overflows 64 bits.
  static Manifest decodeManifest(std::string_view json);

  // <user data home>/VelmurTTS/models/; nothing is created.
  static std::filesystem::path defaultDirectory();

  // The folder's manifest decodes and every listed file exists (contents are
  // not examined). A listed path that leaves the folder answers false.
  static bool isInstalled(const std::filesystem::path& folder);

  // Installs a copy of source at target unless target already holds the same
  // build. The copy is staged beside the target and swapped in whole, so a
  // reader sees the old or the new folder, never a mix. The staging folder,
  // ".<name>.installing-<pid>-<16 hex digits>", is claimed while it lives (it
  // also receives the replaced folder until that is removed); the ones an
  // install or download killed midway left beside the same target go first.
  // Returns target.
  // Throws VelmurError ("<source> has no readable bundle.json") or the file
  // system's error.
  static std::filesystem::path install(const std::filesystem::path& source,
                                       const std::filesystem::path& target);

  // Downloads <baseUrl>/bundle.json and every file it lists into a staging
  // folder beside target ("<name>.partial-<built>"), verifying each, then
  // swaps it in as target (through a claimed folder, as install does). An interrupted download of the same build reuses
  // the verified files and continues a cut-off file with a range request.
  // progress (any thread) gets the fraction done. Throws VelmurError,
  // TransportError, DecodingError, CancellationError or the file system's error.
  static std::future<void> download(std::string baseUrl, std::filesystem::path target,
                                    std::function<void(double)> progress = {},
                                    std::stop_token stop = {});

  // True when file has that size and lower-case SHA-256; false when its size
  // cannot be read or differs. Opening or reading errors are thrown.
  static bool fileMatches(const std::filesystem::path& file, std::int64_t size,
                          std::string_view sha256);

  // A manifest path that stays inside its folder: relative, no ".." or empty
  // component, no NUL or backslash.
  static bool isContainedPath(std::string_view path);
};

}  // namespace velmur_tts
