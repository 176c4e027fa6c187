#pragma once
// Compiling a model package into a compiled-model folder, as the platform does
// before it loads a model.
//
// A package (`X.mlpackage`: Manifest.json, the model file and its weight file)
// is read and checked whole: manifest, every operation and argument, every
// weight record, shapes, and the description against the program. The
// compiled folder holds the same program with every float weight widened to
// f32 once and laid out 64-byte aligned in one file that a load maps and uses
// in place:
//   metadata.json   {"format": "velmur-coreml-compiled", "version": 1}
//   model.mlmodel   the model message; float constants refer to weights.f32
//   weights.f32     the f32 data, each constant at a multiple of 64 bytes
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "coreml/error.hpp"
#include "coreml/program.hpp"

namespace coreml {

// A file URL: "file://" and an absolute path.
class Url {
 public:
  static Url file_url_with_path(std::string_view path);
  static Url parse(std::string spec) { return Url(std::move(spec)); }
  const std::string& spec() const noexcept { return spec_; }
  // The file-system path of a file URL; none for any other URL.
  std::optional<std::string> path() const;

 private:
  explicit Url(std::string spec) : spec_(std::move(spec)) {}
  std::string spec_;
};

// Reads and checks a package; the program with its weights decoded to f32.
[[nodiscard]] Result<ModelSpec> read_package(const std::filesystem::path& package);
// Reads a compiled folder written by compile_package (no package checks again).
[[nodiscard]] Result<ModelSpec> read_compiled(const std::filesystem::path& compiled);

// Compiles `package` into the folder `destination`, which must not exist yet.
// The folder is written inside a folder beside it
// (".<destination's name>.tmp-<pid>-<16 hex digits>", claimed) and renamed
// into place while the claim holds, so `destination` is either absent or
// complete. What a compile killed at any moment left beside the same
// destination goes first.
[[nodiscard]] Result<void> compile_package(const std::filesystem::path& package, const std::filesystem::path& destination);

namespace detail {
// compile_package's steps once its sibling folder is claimed, in order.
enum class CompileStep { kWrite, kPutInPlace, kClear };
// compile_package calling `at_step` just before each step, kPutInPlace
// immediately before the rename into place: tests kill a compile there.
[[nodiscard]] Result<void> compile_package(const std::filesystem::path& package,
                                           const std::filesystem::path& destination,
                                           const std::function<void(CompileStep)>& at_step);
}  // namespace detail

// Compiles the package at `package` into a compiled folder in a new temporary
// directory and calls `handler` exactly once, on the calling thread before
// returning, with that folder's URL or with the error. The caller copies what
// it keeps; the temporary directory is removed when the process exits (or, when
// it is killed first, by the next compile_model that sweeps the same folder).
using CompileHandler = std::function<void(std::optional<Url> compiled, std::optional<Error> error)>;
void compile_model(const Url& package, const CompileHandler& handler);
// The same with the temporary directory made in `scratch_parent` (a model
// cache's own folder, say, so that the compiled folder can be renamed into the
// cache) instead of $TMPDIR or /tmp. The caller may remove it once done
// (remove_scratch).
void compile_model(const Url& package, const std::filesystem::path& scratch_parent, const CompileHandler& handler);

// Scratch folders live only while one process compiles or caches a model.
// They are named ".velmur-scratch-<pid>-<16 hex digits>" and hold a marker
// file that their process keeps locked while they live, so that what a killed
// process left behind (tens of megabytes a model) can be told from the work of
// a live one, in any pid namespace of this machine (on a file system shared
// over a network nothing is swept). compile_model sweeps its scratch parent.
//
// Removes the scratch folders in `parent` whose marker no one holds; those of
// live processes, folders without a marker, links and everything else stay.
// Failures are ignored (what cannot be removed now is tried again at the next
// sweep).
void remove_stale_scratch(const std::filesystem::path& parent);

// Removes a scratch folder compile_model made (the parent of the compiled
// folder it reported) now rather than at exit, and lets go of its claim.
// Any other path is left alone.
void remove_scratch(const std::filesystem::path& scratch);

}  // namespace coreml
