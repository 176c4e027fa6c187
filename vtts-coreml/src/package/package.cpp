/*
 * Writes a model package directory: the deterministically encoded model message under
 * Data/com.apple.CoreML, an optional weight file in its weights subdirectory, and a Manifest.json
 * that lists each written item under a fresh random UUID. Each step returns an error message
 * naming the call and the path, and the first failure stops the export, leaving any files already
 * written in place. Files go through POSIX open, write and close so that short writes are resumed,
 * EINTR is retried and close errors count as failures.
 */
#include "package/package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "coreml/model.pb.h"

namespace vtts_coreml::package {
namespace {

// Recorded as the author of every manifest entry.
constexpr std::string_view kAuthor = "vtts-coreml";

// Produces "call path: message", for example "open /tmp/x: No such file or directory".
std::string io_error(std::string_view call, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", call, path.string(), std::generic_category().message(err));
}

// Directories that already exist are not an error.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return std::unexpected(fmt::format("create_dir_all {}: {}", dir.string(), ec.message()));
  return {};
}

// Creates the file, or truncates and replaces an existing one.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes; the 0666 mode is reduced by
  // the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("open", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop resumes from done until every byte is
    // written.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any bytes were written, so the same write is retried.
      if (errno == EINTR) continue;
      // errno is saved first because the close below may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error (NFS, full disk): not success.
  if (::close(fd) != 0) return std::unexpected(io_error("close", path, errno));
  return {};
}

// Reinterprets the text's bytes for the byte overload without copying them.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The lowercase hyphenated form has 36 characters, plus the terminating NUL, which fills the
// 37-byte buffer.
std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string manifest_json(const std::vector<ManifestItem>& items) {
  // nlohmann's objects keep their keys in std::string order, which is byte
  // order; dump(2) prints "key": value members and leaves "/" alone.
  nlohmann::json entries = nlohmann::json::object();
  // A duplicate identifier overwrites the earlier entry.
  for (const ManifestItem& item : items) {
    entries[item.identifier] = {{"author", kAuthor},
                                {"description", item.description},
                                {"name", item.name},
                                {"path", item.path}};
  }
  // The root model is the first item; with no items, rootModelIdentifier is an empty string.
  nlohmann::json manifest = {{"fileFormatVersion", "1.0.0"},
                             {"itemInfoEntries", std::move(entries)},
                             {"rootModelIdentifier", items.empty() ? std::string() : items.front().identifier}};
  // Indents by two spaces. nlohmann throws when a string is not valid UTF-8, and the caller turns
  // that into a message.
  return manifest.dump(2);
}

std::expected<void, std::string> write_mlpackage_with_weights(const std::filesystem::path& dir,
                                                              const CoreML::Specification::Model& model,
                                                              std::optional<std::vector<std::uint8_t>> weights) {
  const std::filesystem::path data = dir / "Data" / "com.apple.CoreML";
  // The package directory is created along with Data/com.apple.CoreML.
  if (auto ok = create_dirs(data); !ok) return ok;

  // Deterministic: map entries in key order, so one model gives one file.
  std::string encoded;
  {
    google::protobuf::io::StringOutputStream stream(&encoded);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    // The coded stream is scoped inside the braces, so it is flushed into encoded before the file
    // is written.
    if (!model.SerializeToCodedStream(&out)) {
      return std::unexpected(fmt::format("encode {}: the model message cannot be encoded", (data / "model.mlmodel").string()));
    }
  }
  // The model file is written first; a failure here leaves no weights or manifest.
  if (auto ok = write_file(data / "model.mlmodel", encoded); !ok) return ok;

  const bool has_weights = weights.has_value();
  if (has_weights) {
    const std::filesystem::path weights_dir = data / "weights";
    if (auto ok = create_dirs(weights_dir); !ok) return ok;
    if (auto ok = write_file(weights_dir / "weight.bin", *weights); !ok) return ok;
    weights.reset();  // taken over by the call: release the image now
  }

  // The model file's identifier is drawn first.
  std::vector<ManifestItem> items;
  items.push_back({new_uuid(), "model.mlmodel", "CoreML Model Specification", "com.apple.CoreML/model.mlmodel"});
  // The weights item is listed only when weight.bin was written, and its path names the directory
  // rather than the file.
  if (has_weights) items.push_back({new_uuid(), "weights", "CoreML Model Weights", "com.apple.CoreML/weights"});
  const std::filesystem::path manifest_path = dir / "Manifest.json";
  std::string manifest;
  // manifest_json can throw from the JSON library; the exception becomes an error message naming
  // Manifest.json.
  try {
    manifest = manifest_json(items);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("print {}: {}", manifest_path.string(), e.what()));
  }
  return write_file(manifest_path, manifest);
}

}  // namespace vtts_coreml::package
