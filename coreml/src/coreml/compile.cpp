// Compiling packages into compiled folders and reading those back.
#include "coreml/compile.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/abandoned.hpp"
#include "base/rename_no_replace.hpp"
#include "coreml/detail/reader.hpp"
#include "coreml/model.hpp"

namespace coreml {
namespace fs = std::filesystem;
namespace mil = CoreML::Specification::MILSpec;

namespace {

constexpr std::string_view kFormat = "velmur-coreml-compiled";
constexpr int kFormatVersion = 1;

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (f) f.flush();
  if (!f) return fail(Error::IO, fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

// The folder a compile writes beside its destination before the rename:
// ".<name>.tmp-<pid>-<16 hex digits>" (a long name shortened to fit), claimed
// while it is written.
base::NameForm sibling_form(const fs::path& destination) {
  return base::NameForm::beside(destination, ".", ".tmp-", "");
}

// Writes the compiled files into `dir` (which exists).
Result<void> write_compiled(const fs::path& dir, CoreML::Specification::Model model, const ModelSpec& spec) {
  mil::Function& fn = model.mutable_ml_program()->mutable_functions()->at("main");
  mil::Block& block = fn.mutable_block_specializations()->at(fn.opset());
  std::string weights;
  for (int i = 0; i < block.operations_size(); ++i) {
    const Operation& op = spec.program.operations[static_cast<size_t>(i)];
    if (op.type != "const" || !is_float(op.output.type)) continue;
    // Every float constant once as f32 at a 64-byte boundary, read in place at load.
    weights.resize((weights.size() + 63) / 64 * 64, '\0');
    const uint64_t offset = weights.size();
    const tensor::Tensor& t = op.value->floats;
    weights.append(reinterpret_cast<const char*>(t.data()), t.elem_count() * sizeof(float));
    mil::Value& val = block.mutable_operations(i)->mutable_attributes()->at("val");
    mil::Value replaced;
    *replaced.mutable_type() = val.type();
    replaced.mutable_blob_file_value()->set_file_name(std::string(detail::kCompiledWeightsRef));
    replaced.mutable_blob_file_value()->set_offset(offset);
    val = std::move(replaced);
  }
  std::string encoded;
  if (!model.SerializeToString(&encoded)) return fail(Error::Generic, "the model message could not be encoded");
  TENSOR_CHECK(write_file(dir / detail::kCompiledWeightsFile, weights));
  TENSOR_CHECK(write_file(dir / "model.mlmodel", encoded));
  const nlohmann::json meta = {{"format", kFormat}, {"version", kFormatVersion}};
  return write_file(dir / "metadata.json", meta.dump());
}

// Scratch folders are claimed for as long as they live (a locked marker inside),
// so that a sweep tells the scratch of a killed process from that of a live
// one in any pid namespace of this machine: ".velmur-scratch-<pid>-<16 hex
// digits>" in the scratch folder.
base::NameForm scratch_form(const fs::path& parent) {
  return base::NameForm::beside(parent / "velmur-scratch", ".", "-", "");
}

// The scratch folders of this process's compiles. Callers copy or move what
// they keep (as on the platform, whose temporary folder is cleaned by the
// system); here the rest is removed when the process exits, or by a later
// sweep of its folder when the process is killed first.
struct Scratch {
  std::mutex mu;
  std::vector<base::ClaimedFolder> dirs;
  ~Scratch() {
    for (auto& d : dirs) d.remove();
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void remember_scratch(base::ClaimedFolder dir) {
  Scratch& s = scratch();
  const std::lock_guard lock(s.mu);
  s.dirs.push_back(std::move(dir));
}

}  // namespace

Url Url::file_url_with_path(std::string_view path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::absolute(p, ec);
  }
  return Url("file://" + p.string());
}

std::optional<std::string> Url::path() const {
  constexpr std::string_view scheme = "file://";
  if (!spec_.starts_with(scheme)) return std::nullopt;
  return spec_.substr(scheme.size());
}

Result<ModelSpec> read_compiled(const fs::path& compiled) {
  TENSOR_TRY(std::string meta_text, detail::read_text(compiled / "metadata.json", 4096));
  const auto meta = nlohmann::json::parse(meta_text, nullptr, false);
  // Exactly the values write_compiled writes: a member of another type (a
  // number for the format, a string for the version) is another format too.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    const auto it = meta.find(key);  // end() of anything but an object
    return it == meta.end() ? nullptr : &*it;
  };
  const nlohmann::json* format = member("format");
  const nlohmann::json* version = member("version");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat || !version ||
      !version->is_number_integer() || *version != kFormatVersion)
    return fail(Error::InvalidModel, fmt::format("{} is not a compiled model of format {} version {}", compiled.string(),
                                                 kFormat, kFormatVersion));
  TENSOR_TRY(auto model, detail::parse_model(compiled / "model.mlmodel"));
  TENSOR_TRY(auto file, detail::MappedFile::open(compiled / detail::kCompiledWeightsFile));
  detail::CompiledWeights weights(std::move(file));
  return detail::decode_model(model, weights);
}

Result<void> compile_package(const fs::path& package, const fs::path& destination) {
  return detail::compile_package(package, destination, {});
}

Result<void> detail::compile_package(const fs::path& package, const fs::path& destination,
                                     const std::function<void(CompileStep)>& at_step) {
  const auto step = [&](CompileStep s) {
    if (at_step) at_step(s);
  };
  TENSOR_TRY(auto model_path, detail::root_model_path(package));
  TENSOR_TRY(auto model, detail::parse_model(model_path));
  TENSOR_TRY(ModelSpec spec, read_package(package));
  // The whole program is checked now, so that loading the compiled copy need not.
  TENSOR_TRY(auto checked, Model::from_spec(spec, {}));
  (void)checked;
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::IO, fmt::format("{}: {}", parent.string(), ec.message()));
  // A compile killed while writing leaves its sibling behind: the next compile
  // to the same destination removes it, never one a live compile holds.
  const base::NameForm form = sibling_form(destination);
  base::remove_abandoned_folders(parent, form);
  auto claimed = base::ClaimedFolder::create(parent, form);
  if (!claimed)
    return fail(Error::IO, fmt::format("{}: cannot create a folder beside it: {}", destination.string(),
                                       claimed.error().message()));
  // Written into a folder inside the claimed one and renamed out of it, so
  // that the claim holds until the compiled folder is in place: a compile
  // killed at any moment leaves a claimed folder the next sweep takes.
  const fs::path tmp = claimed->path() / "compiled";
  step(CompileStep::kWrite);
  Result<void> written = fs::create_directory(tmp, ec) ? write_compiled(tmp, std::move(model), spec)
                                                       : Result<void>(fail(Error::IO, fmt::format("{}: {}", tmp.string(), ec.message())));
  if (written) {
    // Nothing between this step and the rename: a kill here must leave the claim whole.
    step(CompileStep::kPutInPlace);
    if (const auto moved = base::rename_no_replace(tmp, destination))
      written = fail(Error::IO, fmt::format("{}: {}", destination.string(), moved.message()));
  }
  step(CompileStep::kClear);
  claimed->remove();
  return written;
}

void remove_stale_scratch(const fs::path& parent) { base::remove_abandoned_folders(parent, scratch_form(parent)); }

void remove_scratch(const fs::path& dir) {
  Scratch& s = scratch();
  const std::lock_guard lock(s.mu);
  const auto it = std::ranges::find_if(s.dirs, [&](const base::ClaimedFolder& d) { return d.path() == dir; });
  if (it == s.dirs.end()) return;
  it->remove();
  s.dirs.erase(it);
}

void compile_model(const Url& package, const CompileHandler& handler) {
  const char* tmp_root = std::getenv("TMPDIR");
  compile_model(package, tmp_root && *tmp_root ? fs::path(tmp_root) : fs::path("/tmp"), handler);
}

void compile_model(const Url& package, const fs::path& scratch_parent, const CompileHandler& handler) {
  const auto path = package.path();
  if (!path) {
    handler(std::nullopt, Error{Error::IO, fmt::format("{} is not a file URL", package.spec()), "com.velmur.coreml", {}});
    return;
  }
  // A process killed while compiling leaves its scratch behind: the next compile here removes it.
  remove_stale_scratch(scratch_parent);
  // Private to the user, as the system's temporary folders are.
  auto claimed = base::ClaimedFolder::create(scratch_parent, scratch_form(scratch_parent), 0700);
  if (!claimed) {
    handler(std::nullopt, Error{Error::IO,
                                fmt::format("{}: cannot make a scratch folder there: {}", scratch_parent.string(),
                                            claimed.error().message()),
                                "com.velmur.coreml", {}});
    return;
  }
  const fs::path dest = claimed->path() / (fs::path(*path).stem().string() + ".mlmodelc");
  auto r = compile_package(*path, dest);
  if (!r) {
    claimed->remove();
    Error e = r.error();
    e.user_info.emplace("package", *path);
    handler(std::nullopt, std::move(e));
    return;
  }
  remember_scratch(std::move(*claimed));
  handler(Url::file_url_with_path(dest.string()), std::nullopt);
}

}  // namespace coreml
