#include "export/model_export.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/abandoned.hpp"
#include "base/output_folder.hpp"
#include "base/rename_no_replace.hpp"
#include "coreml/compile.hpp"
#include "coreml/model.pb.h"
#include "loader/voice_emb.hpp"
#include "loader/weights.hpp"
#include "package/package.hpp"
#include "platform/file_copy.hpp"
#include "platform/model_manifest.hpp"
#include "tensor/weight_writer.hpp"
#include "tts_model/config.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur/driver/config.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "weights/weights.hpp"

namespace vtts::model_export {

namespace fs = std::filesystem;
namespace velmur = vtts_coreml::velmur;
using vtts_coreml::Weights;

namespace {

using Fail = std::unexpected<std::string>;

// Sizes the codec graph is built for.
constexpr std::uint64_t kLatent = 32;
constexpr float kRotaryPeriod = 10000.0f;  // the driver's rotary tables use this base

// Tensors the graphs bake in, by name prefix.
constexpr std::string_view kGraphTensors[] = {
    "flow_lm.transformer.", "flow_lm.out_norm.", "flow_lm.out_eos.",  "flow_lm.flow_net.",
    "flow_lm.emb_std",      "flow_lm.emb_mean",  "mimi.quantizer.output_proj.", "mimi.upsample.",
    "mimi.decoder_transformer.", "mimi.decoder.",
};

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("{}: cannot be read", path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(fmt::format("{}: cannot be read", path.string()));
  return text;
}

// The first setting of the checkpoint that the graphs or the driver would
// compute differently from the CPU engine; none when it exports exactly.
std::optional<std::string> unsupported(const tts_model::TTSConfig& c) {
  const flow_lm::FlowLMConfig& f = c.flow_lm;
  if (f.flow_type != flow_lm::FlowType::Lsd || c.lsd_decode_steps != 1)
    return fmt::format("its flow decode is \"{}\" in {} steps; the flow graph takes one \"lsd\" step",
                       flow_lm::to_string(f.flow_type), c.lsd_decode_steps);
  if (f.z_dim) return std::string("its flow model projects conditions (z_dim); the flow graph has no such projection");
  if (f.attn_dim && *f.attn_dim != f.d_model)
    return fmt::format("its attention width {} differs from the model width {}", *f.attn_dim, f.d_model);
  if (f.num_kv_heads && *f.num_kv_heads != f.num_heads)
    return fmt::format("it groups {} key/value heads under {} heads", *f.num_kv_heads, f.num_heads);
  if (f.max_period != kRotaryPeriod)
    return fmt::format("its flow rotary period is {}; the driver's tables use {}", f.max_period, kRotaryPeriod);
  if (tts_model::resolve_gelu(c, f.gelu) != transformer::Gelu::Erf)
    return std::string("its flow model uses the tanh GELU; the graphs use the exact one");
  if (!c.prefix_sinks.empty())
    return fmt::format("it has the prefix sink \"{}\", which the driver does not feed", c.prefix_sinks.begin()->first);

  const mimi::MimiConfig m = tts_model::TTSConfig::mimi_with_gelu(c, c.mimi);
  if (m.gelu != transformer::Gelu::Erf) return std::string("its codec uses the tanh GELU; the codec graph uses the exact one");
  if (f.ldim != kLatent) return fmt::format("its latent width is {}; the codec graph takes {}", f.ldim, kLatent);
  struct Want {
    const char* key;
    double has, want;
  };
  const Want wants[] = {
      {"channels", double(m.channels), 1},
      {"sample_rate", double(m.sample_rate), 24000},
      {"frame_rate", m.frame_rate, 12.5},
      {"dimension", double(m.dimension), 512},
      {"quantizer_dimension", double(m.quantizer_dimension), double(kLatent)},
      {"quantizer_output_dimension", double(m.quantizer_output_dimension), 512},
      {"decoder_dimension", double(m.decoder_dimension.value_or(m.dimension)), 512},
      {"n_filters", double(m.n_filters), 64},
      {"n_residual_layers", double(m.n_residual_layers), 1},
      {"kernel_size", double(m.kernel_size), 7},
      {"last_kernel_size", double(m.last_kernel_size), 3},
      {"residual_kernel_size", double(m.residual_kernel_size), 3},
      {"compress", double(m.compress), 2},
      {"transformer_d_model", double(m.transformer_d_model), 512},
      {"transformer_num_heads", double(m.transformer_num_heads), 8},
      {"transformer_num_layers", double(m.transformer_num_layers), 2},
      {"transformer_dim_feedforward", double(m.transformer_dim_feedforward), 2048},
      {"transformer_max_period", double(m.transformer_max_period), double(kRotaryPeriod)},
  };
  for (const Want& w : wants)
    if (w.has != w.want) return fmt::format("its codec {} is {}; the codec graph is built for {}", w.key, w.has, w.want);
  if (m.ratios != std::vector<uint64_t>{6, 5, 4})
    return fmt::format("its codec ratios are [{}]; the codec graph is built for [6, 5, 4]", fmt::join(m.ratios, ", "));
  // The window holds the current position and W before it: W = context - 1 >= 1.
  if (m.transformer_context < 2)
    return fmt::format("its codec attention context is {}; the codec graph needs at least 2", m.transformer_context);
  return std::nullopt;
}

std::expected<void, std::string> write_bytes(const fs::path& path, std::span<const std::byte> bytes) {
  if (const std::error_code cause = platform::file_copy::write_file(path, bytes))
    return Fail(fmt::format("{}: cannot be written: {}", path.string(), cause.message()));
  return {};
}

std::expected<void, std::string> write_safetensors(const tensor::SafetensorsWriter& writer, const fs::path& path) {
  auto bytes = writer.to_bytes();
  if (!bytes) return Fail(fmt::format("{}: {}", path.string(), bytes.error().to_string()));
  return write_bytes(path, *bytes);
}

// The claimed work folder beside the output. The model is written into a
// folder inside it, which is renamed into place while the claim holds: a
// process killed at any moment leaves a folder whose claim the next export
// to the same output takes (whole work, or only the marker once the model is
// in place). It goes at the end, with whatever is still in it, unless kept.
struct WorkFolder {
  base::ClaimedFolder folder;
  bool is_kept = false;
  ~WorkFolder() {
    if (!is_kept) folder.remove();
  }
};

// The model folder inside the work folder.
constexpr std::string_view kModelInWork = "model";

// Folders of the work folders' form beside the output that no claim covers
// and that are not empty (the sweep took every empty one): an export an earlier
// run finished but could not put in place, which it named, or the user's.
// Nothing removes them; each export to the output says so.
void name_unclaimed(const fs::path& parent, const base::NameForm& form, const fs::path& out,
                    const std::function<void(std::string_view)>& say) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!form.matches(it->path().filename().native()) || !it->is_directory(entry_ec) || it->is_symlink(entry_ec))
      continue;
    if (!fs::exists(fs::symlink_status(it->path() / base::kClaimMarker, entry_ec))) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const fs::path& folder : found)
    say(fmt::format("{} stays: an earlier export to {} may have kept its finished work there; move it there once "
                    "the way is clear, or remove it",
                    folder.string(), out.string()));
}

// Moves the finished model folder `done` (in the claimed work folder) to
// `out`. One rename, which replaces nothing but an empty folder, so nothing
// that appears at `out` meanwhile, even in the very last moment, is touched,
// and there is never a moment with nothing at `out` (a link to the output
// folder always names a folder). Otherwise `done` is kept beside `out` under a fresh name of
// the work folders' form, unclaimed (no sweep takes a folder that is not
// empty and holds no marker), and the error names it: it keeps the owner's
// own permissions, which moving it there by hand needs.
std::expected<void, std::string> put_in_place(WorkFolder& work, const fs::path& done, const fs::path& out,
                                              const base::NameForm& form,
                                              const std::function<void(std::string_view)>& say) {
  // The last step before the rename, with nothing between them but the mode
  // of the empty folder it replaces (a private one stays so): a kill here
  // must leave the claim whole (the kill tests stop at every step).
  say("putting the model in place");
  auto mode = base::take_output_mode(done, out);
  if (!mode)
    return Fail(fmt::format("{}: cannot give the model the mode of the folder there: {}", out.string(),
                            mode.error().message()));
  if (::rename(done.c_str(), out.c_str()) == 0) {
    if (const std::error_code mode_error = mode->finish())
      return Fail(fmt::format("{}: the model is in place, but the owner keeps full access to it: {}", out.string(),
                              mode_error.message()));
    say("clearing the work folder");
    return {};
  }
  const std::string found = base::found_at_output(out, errno);
  const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  fs::path kept;
  for (int attempt = 0; attempt < 100 && kept.empty(); ++attempt) {
    const fs::path candidate = parent / form.make();
    const std::error_code moved = base::rename_no_replace(done, candidate);
    if (!moved) kept = candidate;
    else if (moved.value() != EEXIST && moved.value() != ENOTEMPTY) break;
  }
  if (kept.empty()) {
    // Kept in the work folder itself, which without its marker no sweep takes.
    work.folder.drop_marker();
    work.is_kept = true;
    kept = done;
  }
  return Fail(fmt::format("{}: {}; nothing there was touched, and the finished export is kept in {}: move it there "
                          "yourself once the way is clear",
                          out.string(), found, kept.string()));
}

template <typename T>
std::expected<T, std::string> lift(std::expected<T, tensor::Error> r, std::string_view what) {
  if (!r) return Fail(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

}  // namespace

std::expected<void, std::string> export_model(const fs::path& checkpoint, const fs::path& output,
                                              const ExportOptions& options) {
  auto say = [&](std::string_view line) {
    if (options.progress) options.progress(line);
  };
  const auto out_folder = base::output_folder(output, "the model");
  if (!out_folder) return Fail(out_folder.error());
  const fs::path& out = *out_folder;

  // Written beside the output in a claimed folder: before anything else, the
  // next export to the same output removes what a killed one left (never a
  // live one's work) and names what it keeps.
  const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  const base::NameForm work_form = base::NameForm::beside(out, ".", ".partial-", "");
  base::remove_abandoned_folders(parent, work_form);
  name_unclaimed(parent, work_form, out, say);

  std::error_code ec;
  if (fs::exists(fs::symlink_status(out, ec)) && !(fs::is_directory(out, ec) && fs::is_empty(out, ec)))
    return Fail(fmt::format("{} already exists and is not an empty folder", out.string()));
  const std::size_t room_needed = options.prefill_len + options.max_frames;
  if (options.prefill_len == 0 || options.ctx <= room_needed)
    return Fail(fmt::format("a ring of {} positions leaves no room for a voice after {} prefill rows and {} frames",
                            options.ctx, options.prefill_len, options.max_frames));

  const fs::path config_path = checkpoint / "config.json";
  auto text = read_text(config_path);
  if (!text) return Fail(text.error());
  auto config = tts_model::parse_tts_config(*text);
  if (!config) return Fail(fmt::format("{}: {}", config_path.string(), config.error().to_string()));
  if (auto why = unsupported(*config)) return Fail(fmt::format("{} cannot be exported: {}", checkpoint.string(), *why));

  const tts_model::TTSConfig& c = *config;
  velmur::driver::DriverConfig cfg;
  cfg.d = c.flow_lm.d_model;
  cfg.heads = c.flow_lm.num_heads;
  cfg.layers = c.flow_lm.num_layers;
  cfg.ff = c.flow_lm.dim_feedforward;
  cfg.ldim = c.flow_lm.ldim;
  cfg.flow_d = c.flow_lm.flow_dim;
  cfg.flow_blocks = c.flow_lm.flow_depth;
  cfg.ctx = options.ctx;
  cfg.prefill_len = options.prefill_len;
  cfg.mimi_window = c.mimi.transformer_context - 1;
  cfg.max_frames = options.max_frames;
  const bool rms_var = c.flow_lm.time_rms_norm == mlp::TimeRmsNorm::RmsVar;

  // The manifest's keys besides its file list.
  nlohmann::ordered_json engine;
  nlohmann::ordered_json dims;
  dims["d"] = cfg.d;
  dims["heads"] = cfg.heads;
  dims["layers"] = cfg.layers;
  dims["ff"] = cfg.ff;
  dims["ldim"] = cfg.ldim;
  dims["flow_d"] = cfg.flow_d;
  dims["flow_blocks"] = cfg.flow_blocks;
  engine["dims"] = std::move(dims);
  engine["ctx"] = cfg.ctx;
  engine["prefill_len"] = cfg.prefill_len;
  engine["mimi_window"] = cfg.mimi_window;
  engine["max_frames"] = cfg.max_frames;
  engine["eos_threshold"] = static_cast<double>(c.eos_threshold);
  engine["temperature"] = options.temperature;
  engine["languages"] = c.languages;
  // The model store reads the build number as a signed 64-bit integer.
  if (options.built > static_cast<std::uint64_t>(INT64_MAX))
    return Fail(fmt::format("build number {} is past {}, the largest the model store reads", options.built, INT64_MAX));

  // Like make_checkpoint, the export makes the output's missing parent
  // folders: once the options and the checkpoint's settings pass, before any
  // work.
  if (auto made = base::make_output_parent(out); !made) return Fail(made.error());

  say("loading the checkpoint");
  auto store = loader::load_weights(checkpoint / "model.safetensors");
  if (!store) return Fail(store.error().to_string());
  if (store->contains("mimi.quantizer.output_proj.bias"))
    return Fail(fmt::format("{} cannot be exported: its codec quantizer has an output bias, which the codec graph "
                            "does not add",
                            checkpoint.string()));
  auto model =
      tts_model::TTSModel::load(store->root(), nullptr, *config, {}, weight_type::WeightType::F32);
  if (!model) return Fail(model.error().to_string());
  const flow_lm::FlowLM& flow = model->flow_lm();
  const std::uint64_t d = flow.d_model();

  // The tensors the graphs bake in, through the host weights reader.
  Weights graph_weights;
  {
    tensor::SafetensorsWriter writer;
    for (const std::string& name : store->names()) {
      if (std::none_of(std::begin(kGraphTensors), std::end(kGraphTensors),
                       [&](std::string_view p) { return name.starts_with(p); }))
        continue;
      auto t = lift(store->get(name), name);
      if (!t) return Fail(t.error());
      if (auto added = writer.add(name, *t); !added) return Fail(added.error().to_string());
    }
    auto bytes = writer.to_bytes();
    if (!bytes) return Fail(bytes.error().to_string());
    auto w = Weights::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!w) return Fail(w.error());
    graph_weights = std::move(*w);
  }

  auto claimed = base::ClaimedFolder::create(parent, work_form);
  if (!claimed) return Fail(fmt::format("{}: cannot create a folder beside it: {}", out.string(), claimed.error().message()));
  WorkFolder work{std::move(*claimed)};
  const fs::path tmp = work.folder.path() / kModelInWork;
  fs::create_directories(tmp / "voices", ec);
  if (ec) return Fail(fmt::format("{}: {}", (tmp / "voices").string(), ec.message()));

  if (auto copied = platform::file_copy::copy_regular_file(checkpoint / "tokenizer.json", tmp / "tokenizer.json");
      !copied) {
    const platform::file_copy::CopyFailure& failed = copied.error();
    return Fail(fmt::format("{}: cannot be {}: {}", failed.at().string(),
                            failed.is_at_destination ? "written" : "read", failed.code.message()));
  }

  // Host tensors: the conditions (zeros when the checkpoint adds none), the
  // latent input projection, the bos latent and the text embedding table at
  // the model width, without the padding row no token selects.
  {
    tensor::SafetensorsWriter host;
    tensor::Tensor conditions;
    if (flow.conditions()) {
      auto flat = lift(flow.conditions()->reshape(tensor::Shape{d}), "flow_lm.conditions");
      if (!flat) return Fail(flat.error());
      conditions = std::move(*flat);
    } else {
      auto zeros = lift(tensor::Tensor::zeros(tensor::Shape{d}), "flow_lm.conditions");
      if (!zeros) return Fail(zeros.error());
      conditions = std::move(*zeros);
    }
    auto input_linear = lift(store->get("flow_lm.input_linear.weight"), "flow_lm.input_linear.weight");
    if (!input_linear) return Fail(input_linear.error());
    auto table = lift(flow.conditioner().table(), "flow_lm.conditioner.embed.weight");
    if (!table) return Fail(table.error());
    const std::uint64_t rows = flow.conditioner().id_bound().value_or(table->dim(0));
    auto embed = lift(table->narrow(0, 0, rows), "flow_lm.conditioner.embed.weight");
    if (!embed) return Fail(embed.error());
    auto embed_copy = lift(embed->contiguous(), "flow_lm.conditioner.embed.weight");
    if (!embed_copy) return Fail(embed_copy.error());
    for (auto& [name, t] : std::vector<std::pair<std::string, const tensor::Tensor*>>{
             {"flow_lm.conditions", &conditions},
             {"flow_lm.input_linear.weight", &*input_linear},
             {"flow_lm.bos_emb", &flow.bos_emb()},
             {"flow_lm.conditioner.embed.weight", &*embed_copy}})
      if (auto added = host.add(name, *t); !added) return Fail(added.error().to_string());
    if (auto w = write_safetensors(host, tmp / "host.safetensors"); !w) return Fail(w.error());
  }

  // Voices, as rows of the model width that fit the ring's room.
  std::vector<fs::path> voice_files;
  for (const auto& e : fs::directory_iterator(checkpoint / "voices", ec))
    if (e.path().extension() == ".safetensors") voice_files.push_back(e.path());
  std::sort(voice_files.begin(), voice_files.end());
  const std::size_t room = options.ctx - room_needed;
  for (const fs::path& file : voice_files) {
    auto emb = loader::load_voice_emb(file, c.embeddings_ext, model->speaker_proj());
    if (!emb) return Fail(emb.error().to_string());
    if (emb->rank() != 3 || emb->dim(0) != 1 || emb->dim(2) != d)
      return Fail(fmt::format("voice file {} holds {} rows; one voice of width {} is wanted", file.string(),
                              emb->shape().to_string(), d));
    if (emb->dim(1) > room)
      return Fail(fmt::format("voice file {} has {} positions; a ring of {} keeps room for {} (raise --ctx to {})",
                              file.string(), emb->dim(1), options.ctx, room, room_needed + emb->dim(1)));
    tensor::SafetensorsWriter voice;
    if (auto added = voice.add("emb", *emb); !added) return Fail(added.error().to_string());
    if (auto w = write_safetensors(voice, tmp / "voices" / file.filename()); !w) return Fail(w.error());
  }
  if (voice_files.empty()) return Fail(fmt::format("{} holds no voices", (checkpoint / "voices").string()));

  // The graphs.
  struct Graph {
    std::string name;
    std::function<std::expected<vtts_coreml::mil::Finished, std::string>()> build;
  };
  const Graph graphs[] = {
      {velmur::flow_lm::package_name(cfg.ctx, 1),
       [&] { return velmur::flow_lm::build(graph_weights, cfg, cfg.ctx, 1, rms_var); }},
      {velmur::flow_lm::package_name(cfg.ctx, cfg.prefill_len),
       [&] { return velmur::flow_lm::build(graph_weights, cfg, cfg.ctx, cfg.prefill_len, rms_var); }},
      {velmur::mimi::package_name(cfg.mimi_window),
       [&] { return velmur::mimi::build(graph_weights, cfg.mimi_window + 16); }},
  };
  for (const Graph& g : graphs) {
    say(fmt::format("building {}", g.name));
    auto built = g.build();
    if (!built) return Fail(fmt::format("{}: {}", g.name, built.error()));
    auto written = vtts_coreml::package::write_mlpackage_with_weights(tmp / (g.name + ".mlpackage"), *built->model,
                                                                      std::move(built->weights));
    if (!written) return Fail(written.error());
  }

  // The manifest: every file but itself, by path in byte order.
  say("listing the files");
  auto files = platform::model_manifest::list_files(tmp);
  if (!files) return Fail(files.error());
  const platform::model_manifest::Manifest listed{.built = static_cast<std::int64_t>(options.built),
                                                  .files = std::move(*files)};
  auto manifest = platform::model_manifest::encode_manifest(listed, engine.dump());
  if (!manifest) return Fail(manifest.error());
  if (auto w = write_bytes(tmp / "bundle.json", std::as_bytes(std::span(*manifest))); !w) return Fail(w.error());

  return put_in_place(work, tmp, out, work_form, say);
}

}  // namespace vtts::model_export
