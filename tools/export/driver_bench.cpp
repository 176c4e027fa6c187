// The Core ML speech driver on a realistic exported model folder: ms per step
// graph and codec graph prediction, time to first audio and real-time factor
// of whole chunks. Medians of several runs. Pin the cores for stable figures:
//   taskset -c 0,1 driver_bench --work DIR --threads 2
// The generated checkpoint and its export (about 1.5 GB) go to a folder of
// the bench's own in $TMPDIR, removed at the end (a killed run's is removed by
// the next run), or, with --work DIR, to DIR/driver-bench, kept for later runs.
// DIR must be empty or new, or hold an earlier run's finished work: nothing
// else in it is touched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/abandoned.hpp"
#include "base/rename_no_replace.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "coreml.hpp"
#include "export/model_export.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur/driver/driver.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur_testing/bench.hpp"
#include "weights/weights.hpp"

namespace {

namespace fs = std::filesystem;
namespace drv = vtts_coreml::velmur::driver;
using Clock = std::chrono::steady_clock;
using velmur::bench::median;
using velmur::bench::ms_since;

constexpr std::string_view kUsage =
    "usage: driver_bench [--work DIR] [--threads N] [--runs N] [--frames N]\n"
    "  --work DIR    keep the generated checkpoint and its export in DIR/driver-bench for later runs;\n"
    "                DIR is empty or new, or holds an earlier run's (default: a folder of the bench's\n"
    "                own in $TMPDIR, removed at the end)\n"
    "  --threads N   tensor threads, 0 for one per CPU (default 2)\n"
    "  --runs N      generations timed (default 5)\n"
    "  --frames N    frames each generation (default 50)\n";

int fail(const std::string& m) {
  std::fprintf(stderr, "driver_bench: %s\n", m.c_str());
  return 1;
}

int fail_usage(const std::string& m) {
  fmt::print(stderr, "driver_bench: {}\n{}", m, kUsage);
  return 2;
}

// The finished work inside --work DIR, and the file in it that proves it the
// bench's: written last, after the checkpoint and the export are complete.
constexpr std::string_view kWorkName = "driver-bench";
constexpr std::string_view kProofName = "made-by-driver-bench";
constexpr std::string_view kProofText =
    "driver_bench generated checkpoint/ (the realistic exportable checkpoint) and exported it to model/; "
    "driver_bench --work reuses both.\n";

// The folders the work is generated in: claimed, so that a killed run's is
// removed by the next run and a live run's never is.
base::NameForm generating_form() { return {".driver-bench-", ".tmp"}; }
base::NameForm temporary_work_form() { return {"velmur-driver-bench-", ""}; }

bool holds_proof(const fs::path& folder) {
  const fs::path proof = folder / kProofName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(proof, ec)) || fs::file_size(proof, ec) != kProofText.size())
    return false;
  std::ifstream in(proof, std::ios::binary);
  std::string text(kProofText.size(), '\0');
  return in.read(text.data(), static_cast<std::streamsize>(text.size())) && text == kProofText;
}

// The realistic checkpoint with what the graphs reproduce exactly.
vtts::checkpoint_gen::CheckpointSpec realistic_exportable() {
  auto s = vtts::checkpoint_gen::realistic();
  const auto small = vtts::checkpoint_gen::exportable(s.codec.transformer_context - 1);
  s.gguf.clear();
  s.flow.gelu = small.flow.gelu;
  s.codec.gelu = small.codec.gelu;
  s.quantizer_bias = small.quantizer_bias;
  s.codec_encoder = small.codec_encoder;
  s.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  return s;
}

// Writes checkpoint/, its export model/ and, once both are complete, the proof.
std::expected<void, std::string> generate(const fs::path& into) {
  std::fprintf(stderr, "generating and exporting a realistic checkpoint into %s ...\n", into.c_str());
  const fs::path ckpt = into / "checkpoint";
  if (auto w = vtts::checkpoint_gen::write_checkpoint(ckpt, realistic_exportable()); !w)
    return std::unexpected(w.error().to_string());
  vtts::model_export::ExportOptions o;
  o.progress = [](std::string_view line) { std::fprintf(stderr, "  %.*s\n", int(line.size()), line.data()); };
  if (auto e = vtts::model_export::export_model(ckpt, into / "model", o); !e) return std::unexpected(e.error());
  // A fresh file in the bench's own folder: never one, or a link, already there.
  const fs::path proof = into / kProofName;
  const int fd = ::open(proof.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool is_written = fd >= 0 && ::write(fd, kProofText.data(), kProofText.size()) ==
                                   static_cast<ssize_t>(kProofText.size());
  if (fd >= 0 && ::close(fd) != 0) is_written = false;
  if (!is_written) return std::unexpected(fmt::format("{}: cannot write it: {}", proof.string(), std::strerror(errno)));
  return {};
}

// The model folder inside `work`: an earlier run's, or one generated now where
// `work` is empty or new. Anything else there is refused and left as it is.
std::expected<fs::path, std::string> prepare_work(const fs::path& work) {
  // What a killed run left goes first, whatever else is there: a run killed
  // just after its work was in place left a claimed folder holding only its
  // marker beside that finished work, which every later run finds.
  base::remove_abandoned_folders(work, generating_form());
  const fs::path done = work / kWorkName;
  if (holds_proof(done)) return done / "model";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(fmt::format("--work {}: {}", work.string(), ec.message()));
  const bool is_empty = fs::is_empty(work, ec);
  if (ec) return std::unexpected(fmt::format("--work {}: {}", work.string(), ec.message()));
  if (!is_empty)
    return std::unexpected(fmt::format(
        "--work {}: the folder is not empty and holds no earlier run's work (no {}); name an empty or new "
        "folder, or leave out --work for a folder of the bench's own",
        work.string(), (done / kProofName).string()));
  auto claimed = base::ClaimedFolder::create(work, generating_form());
  if (!claimed) return std::unexpected(fmt::format("--work {}: {}", work.string(), claimed.error().message()));
  // Generated inside the claimed folder and renamed out of it, so that the
  // claim holds until the work is in place: a run killed at any moment leaves
  // a claimed folder the next run's sweep takes.
  const fs::path generating = claimed->path() / kWorkName;
  auto generated = generate(generating);
  if (generated) {
    if (const auto moved = base::rename_no_replace(generating, done))
      generated = std::unexpected(fmt::format("{}: {}", done.string(), moved.message()));
  }
  claimed->remove();
  if (!generated) return std::unexpected(generated.error());
  return done / "model";
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

int bench(const fs::path& model, std::size_t threads, std::size_t runs, std::size_t frames) {
  const std::size_t tokens = 20;
  std::ifstream in(model / "bundle.json");
  const std::string bundle_json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bundle = vtts_ffi::coreml::parse_bundle(bundle_json);
  if (!bundle) return fail(bundle.error());
  drv::DriverConfig c = bundle->config;
  c.eos_threshold = 1e30f;  // random weights: run every chunk to its budget
  auto voice_file = vtts_coreml::Weights::open(model / "voices/alice.safetensors");
  if (!voice_file) return fail(voice_file.error());
  const auto emb = voice_file->get("emb");
  if (!emb) return fail(emb.error());
  drv::Voice voice{{emb->values.begin(), emb->values.end()}, std::nullopt,
                   static_cast<std::size_t>(emb->shape.size() == 3 ? emb->shape[1] : emb->shape[0])};

  auto t0 = Clock::now();
  auto m = drv::Velmur::load(model, c, voice);
  if (!m) return fail(m.error());
  const double load_ms = ms_since(t0);

  // Step graph alone, on a ring holding the voice and a chunk.
  auto step_model = drv::load(model, vtts_coreml::velmur::flow_lm::package_name(c.ctx, 1), false);
  auto ring = drv::Ring::create(c, c.ctx);
  if (!step_model || !ring) return fail("step graph or ring");
  auto flow = drv::Flow::create(std::move(*step_model), c, 1, c.ctx, *ring);
  if (!flow) return fail(flow.error());
  ring->pos = voice.positions + c.prefill_len;
  std::fill(ring->valid.begin(), ring->valid.begin() + static_cast<std::ptrdiff_t>(ring->pos), true);
  std::vector<double> step_ms, decode_ms;
  const std::vector<float> row(c.d, 0.1f), noise(c.ldim, 0.0f);
  for (std::size_t i = 0; i < 20; ++i) {
    t0 = Clock::now();
    auto s = flow->step(*ring, ring->pos, row, noise, {true});
    if (!s) return fail(s.error());
    step_ms.push_back(ms_since(t0));
  }
  auto codec = drv::load(model, vtts_coreml::velmur::mimi::package_name(c.mimi_window), false);
  if (!codec) return fail(codec.error());
  auto stream = drv::MimiStream::create(*codec, c.mimi_window, c.ldim);
  if (!stream) return fail(stream.error());
  for (std::size_t i = 0; i < 20; ++i) {
    t0 = Clock::now();
    auto pcm = stream->decode(i, noise);
    if (!pcm) return fail(pcm.error());
    decode_ms.push_back(ms_since(t0));
  }

  std::vector<std::uint32_t> ids(std::min(tokens, c.prefill_len));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(10 + 37 * i % 3000);
  std::vector<double> first_ms, rtf, total_ms;
  for (std::size_t r = 0; r < runs; ++r) {
    auto st = m->generate(ids, 0, frames, [](std::span<const float>) { return true; });
    if (!st) return fail(st.error());
    const double elapsed = std::chrono::duration<double, std::milli>(st->elapsed).count();
    first_ms.push_back(std::chrono::duration<double, std::milli>(st->time_to_first_audio).count());
    total_ms.push_back(elapsed);
    rtf.push_back(static_cast<double>(st->samples) / 24000.0 * 1000.0 / elapsed);
  }
  fmt::print("model d={} heads={} layers={} ctx={} prefill={} window={}; {} tensor threads; {} runs\n", c.d, c.heads,
             c.layers, c.ctx, c.prefill_len, c.mimi_window, threads, runs);
  fmt::print("load (graphs compiled on the first run, voice conditioned): {:.0f} ms\n", load_ms);
  fmt::print("step graph: {:.2f} ms per frame (median of 20)\n", median(step_ms));
  fmt::print("codec graph: {:.2f} ms per frame (median of 20)\n", median(decode_ms));
  fmt::print("chunk of {} tokens, {} frames ({:.2f} s of audio): first audio {:.1f} ms, total {:.0f} ms, "
             "{:.2f}x real time (medians)\n",
             ids.size(), frames, static_cast<double>(frames) * 0.08, median(first_ms), median(total_ms), median(rtf));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> work;
  std::size_t threads = 2, runs = 5, frames = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg != "--work" && arg != "--threads" && arg != "--runs" && arg != "--frames")
      return fail_usage(fmt::format("unknown option '{}'", arg));
    if (i + 1 >= argc) return fail_usage(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--work") {
      if (value.empty()) return fail_usage("--work takes a folder, not ''");
      work = fs::path(value);
      continue;
    }
    const bool is_threads = arg == "--threads";
    std::size_t& number = is_threads ? threads : arg == "--runs" ? runs : frames;
    if (!parse_number(value, number) || (number == 0 && !is_threads))
      return fail_usage(fmt::format("{} takes a number{}, not '{}'", arg, is_threads ? "" : " above 0", value));
  }
  if (auto set = tensor::set_num_threads(threads); !set) return fail(set.error().to_string());
  if (work) {
    const auto model = prepare_work(*work);
    return model ? bench(*model, threads, runs, frames) : fail(model.error());
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(fmt::format("no temporary folder: {}", ec.message()));
  base::remove_abandoned_folders(tmp, temporary_work_form());
  auto own = base::ClaimedFolder::create(tmp, temporary_work_form());
  if (!own) return fail(fmt::format("{}: cannot make a folder there: {}", tmp.string(), own.error().message()));
  int status = 1;
  if (auto generated = generate(own->path()); !generated) fail(generated.error());
  else status = bench(own->path() / "model", threads, runs, frames);
  own->remove();
  return status;
}
