#include "export/model_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/abandoned.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "platform/digest.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "velmur_testing/folder_tree.hpp"
#include "velmur_testing/killed_writer.hpp"
#include "velmur_testing/small_tmpfs.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_testing/unreplaceable_output.hpp"
#include "weights/weights.hpp"

namespace vtts::model_export {
namespace {

namespace fs = std::filesystem;
using ::velmur::testing::differences;
using ::velmur::testing::names_in;
using ::velmur::testing::threads_of_this_process;

class ModelExport : public ::testing::Test {
 protected:
  fs::path checkpoint(const checkpoint_gen::CheckpointSpec& spec, std::string_view name = "ckpt") {
    checkpoint_gen::CheckpointSpec s = spec;
    s.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
    auto files = checkpoint_gen::write_checkpoint(root_ / name, s);
    EXPECT_TRUE(files) << files.error().to_string();
    return root_ / name;
  }

  static ExportOptions small() {
    ExportOptions o;
    o.ctx = 40;
    o.prefill_len = 8;
    o.max_frames = 20;
    o.temperature = 0.5;
    o.built = 7;
    return o;
  }

  ::velmur::testing::TempDir dir_{"model-export"};
  const fs::path root_ = dir_.path();
};

std::string sha256_of(const fs::path& p) {
  auto hex = platform::digest::sha256_file_hex(p);
  EXPECT_TRUE(hex.has_value()) << p;
  return hex.value_or("");
}

// The export's work folder beside the output, as one killed mid-export leaves
// it: its claim's marker is there and no one holds it.
fs::path abandoned_partial(const fs::path& dir, const base::NameForm& form) {
  auto claim = base::ClaimedFolder::create(dir, form);
  EXPECT_TRUE(claim) << claim.error().message();
  if (!claim) return {};
  std::ofstream(claim->path() / "host.safetensors") << "42 MB, cut short";
  return claim->path();
}

TEST_F(ModelExport, WritesAFolderTheEngineAndTheModelStoreRead) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(24));
  const fs::path out = root_ / "model";
  // Beside it: what a killed export of the same output left (removed), a live
  // export's work folder and a look-alike without the marker (both kept).
  const base::NameForm partial{".model.partial-", ""};
  const fs::path killed = abandoned_partial(root_, partial);
  auto live = base::ClaimedFolder::create(root_, partial);
  ASSERT_TRUE(live);
  const fs::path unmarked = root_ / partial.make();
  fs::create_directories(unmarked / "2019");
  auto done = export_model(ckpt, out, small());
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live->path() / base::kClaimMarker));
  EXPECT_TRUE(fs::exists(unmarked / "2019"));
  EXPECT_FALSE(fs::exists(out / base::kClaimMarker));

  std::ifstream in(out / "bundle.json");
  const nlohmann::json bundle = nlohmann::json::parse(in);
  EXPECT_EQ(bundle["built"], 7);
  EXPECT_EQ(bundle["dims"], nlohmann::json::parse(
                                R"({"d":32,"heads":2,"layers":2,"ff":64,"ldim":32,"flow_d":16,"flow_blocks":1})"));
  EXPECT_EQ(bundle["ctx"], 40);
  EXPECT_EQ(bundle["prefill_len"], 8);
  EXPECT_EQ(bundle["mimi_window"], 24);  // the codec's context less the current position
  EXPECT_EQ(bundle["max_frames"], 20);
  EXPECT_EQ(bundle["eos_threshold"], -4.0);
  EXPECT_EQ(bundle["temperature"], 0.5);
  EXPECT_EQ(bundle["languages"], nlohmann::json::parse(R"(["en"])"));

  // Every file but the manifest is listed with its size and digest.
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file() && e.path().filename() != "bundle.json")
      on_disk.insert(fs::relative(e.path(), out).generic_string());
  std::set<std::string> listed;
  for (const auto& f : bundle["files"]) {
    const std::string path = f["path"];
    listed.insert(path);
    EXPECT_EQ(f["size"], fs::file_size(out / path)) << path;
    EXPECT_EQ(f["sha256"], sha256_of(out / path)) << path;
  }
  EXPECT_EQ(listed, on_disk);
  for (const std::string& pkg : {vtts_coreml::velmur::flow_lm::package_name(40, 1),
                                 vtts_coreml::velmur::flow_lm::package_name(40, 8),
                                 vtts_coreml::velmur::mimi::package_name(24)})
    EXPECT_TRUE(listed.contains(pkg + ".mlpackage/Manifest.json")) << pkg;
  EXPECT_TRUE(listed.contains("tokenizer.json"));

  // Host tensors at the model width; the text table without its padding row.
  auto host = vtts_coreml::Weights::open(out / "host.safetensors");
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->data("flow_lm.conditions")->size(), 32u);
  EXPECT_EQ(host->data("flow_lm.input_linear.weight")->size(), 32u * 32u);
  EXPECT_EQ(host->data("flow_lm.bos_emb")->size(), 32u);
  const auto embed = host->get("flow_lm.conditioner.embed.weight");
  ASSERT_TRUE(embed);
  EXPECT_EQ(std::vector<std::uint64_t>(embed->shape.begin(), embed->shape.end()),
            (std::vector<std::uint64_t>{4001, 32}));
  auto voice = vtts_coreml::Weights::open(out / "voices/alice.safetensors");
  ASSERT_TRUE(voice) << voice.error();
  EXPECT_EQ(std::vector<std::uint64_t>(voice->get("emb")->shape.begin(), voice->get("emb")->shape.end()),
            (std::vector<std::uint64_t>{1, 4, 32}));
  // Nothing of the work folder stays beside it.
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path() == live->path() || e.path() == unmarked) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(ModelExport, RefusesWhatTheGraphsWouldComputeDifferently) {
  struct Case {
    const char* what;
    void (*change)(checkpoint_gen::CheckpointSpec&);
    std::string want;
  };
  const Case cases[] = {
      {"tanh gelu", [](checkpoint_gen::CheckpointSpec& s) { s.flow.gelu.reset(); },
       "its flow model uses the tanh GELU; the graphs use the exact one"},
      {"two decode steps", [](checkpoint_gen::CheckpointSpec& s) { s.lsd_decode_steps = 2; },
       "its flow decode is \"lsd\" in 2 steps; the flow graph takes one \"lsd\" step"},
      {"a prefix sink", [](checkpoint_gen::CheckpointSpec& s) { s.flow.speaker_sink = checkpoint_gen::SinkKind::Sink; },
       "it has the prefix sink \"speaker_wavs\", which the driver does not feed"},
      {"a smaller codec", [](checkpoint_gen::CheckpointSpec& s) { s.codec.n_filters = 32; },
       "its codec n_filters is 32; the codec graph is built for 64"},
      {"a quantizer bias", [](checkpoint_gen::CheckpointSpec& s) { s.quantizer_bias = true; },
       "its codec quantizer has an output bias, which the codec graph does not add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkpoint_gen::CheckpointSpec spec = checkpoint_gen::exportable(8);
    c.change(spec);
    const fs::path ckpt = checkpoint(spec);
    auto done = export_model(ckpt, root_ / "model", small());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), fmt::format("{} cannot be exported: {}", ckpt.string(), c.want));
    EXPECT_FALSE(fs::exists(root_ / "model"));
  }
}

TEST_F(ModelExport, RefusesAFilledOutputAndAVoiceTheRingCannotHold) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  fs::create_directories(root_ / "taken");
  std::ofstream(root_ / "taken" / "x") << "x";
  auto taken = export_model(ckpt, root_ / "taken", small());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), (root_ / "taken").string() + " already exists and is not an empty folder");

  // Room is ctx - (prefill_len + max_frames) = 3 positions; alice has 4.
  ExportOptions tight = small();
  tight.ctx = 31;
  auto full = export_model(ckpt, root_ / "model", tight);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), fmt::format("voice file {} has 4 positions; a ring of 31 keeps room for 3 (raise --ctx to 32)",
                                      (ckpt / "voices/alice.safetensors").string()));
  EXPECT_FALSE(fs::exists(root_ / "model"));
}

// Run in a folder of the user's, what no rename may replace is refused before
// any work: not a step taken, nothing written there, beside it or at "/".
TEST_F(ModelExport, RefusesAnOutputNoRenameMayReplaceBeforeAnyWork) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  const fs::path top = root_ / "home";
  fs::create_directories(top);
  const auto outputs = ::velmur::testing::unreplaceable_outputs(top);
  const ::velmur::testing::CurrentFolder in(outputs.current);
  const auto before = ::velmur::testing::tree_of(top);
  const auto beside = names_in(root_), at_root = names_in("/");
  for (const auto& c : outputs.cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> steps;
    ExportOptions options = small();
    options.progress = [&](std::string_view line) { steps.emplace_back(line); };
    auto done = export_model(ckpt, c.output, options);
    EXPECT_EQ(done ? "exported" : done.error(), ::velmur::testing::refusal_of(c, "the model"));
    EXPECT_EQ(steps, std::vector<std::string>{});
    EXPECT_EQ(differences(::velmur::testing::tree_of(top), before), std::vector<std::string>{});
    EXPECT_EQ(names_in(root_), beside);
    EXPECT_EQ(names_in("/"), at_root);
  }
}

// An empty file system mounted at the output (in a mount namespace of the
// test's own): refused before any work, nothing written into it.
TEST_F(ModelExport, RefusesAnEmptyMountPointBeforeAnyWork) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  // The namespace's process is forked: no thread of the pool may run then.
  ASSERT_TRUE(tensor::set_num_threads(1));
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  const fs::path mounted = root_ / "mnt";
  fs::create_directories(mounted);
  const auto answer = ::velmur::testing::write_onto_a_mount_point(mounted, [&](const fs::path& out) {
    auto done = export_model(ckpt, out, small());
    return done ? std::string("exported") : done.error();
  });
  if (!answer) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*answer, mounted.string() + " is a mount point and cannot be replaced; name a new folder inside it to "
                                        "write the model into");
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"ckpt", "mnt"}));
}

// An empty folder made private stays so once the export fills it, also named
// through a link: the model takes its mode.
TEST_F(ModelExport, TheModelTakesTheModeOfTheEmptyFolderItFills) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  const struct Case {
    const char* what;
    bool is_link;
  } cases[] = {{"an empty folder of mode 700", false}, {"a link to one", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = root_ / fmt::format("mode{}", n++);
    const fs::path folder = top / "disk/model", out = c.is_link ? top / "link" : folder;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (c.is_link) fs::create_directory_symlink(folder, out);
    auto done = export_model(ckpt, out, small());
    ASSERT_TRUE(done) << done.error();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(folder / "bundle.json"));
  }
}

// The folder an export that could not finish its last step names as kept.
fs::path kept_folder(const std::string& error) {
  const std::string_view marker = "the finished export is kept in ";
  const auto start = error.find(marker);
  if (start == std::string::npos) return {};
  const auto end = error.find(": move it there", start);
  return error.substr(start + marker.size(), end - start - marker.size());
}

TEST_F(ModelExport, PutsItsFolderOnlyWhereNothingOrAnEmptyFolderStandsAtTheEnd) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  struct Case {
    const char* what;
    bool is_empty_folder_at_start;
    // What the user does to the output while the export runs.
    void (*during)(const fs::path& out, const fs::path& elsewhere);
    std::string found;  // empty: the export goes in place
  };
  const Case cases[] = {
      {"an empty folder that stays empty", true, [](const fs::path&, const fs::path&) {}, ""},
      {"a file created at the output", false,
       [](const fs::path& out, const fs::path&) { std::ofstream(out) << "mine"; }, "a file is there now"},
      {"a file put into the empty folder", true,
       [](const fs::path& out, const fs::path&) { std::ofstream(out / "notes.txt") << "mine"; },
       "it is a folder that is not empty now"},
      {"a link to an empty folder made at the output", false,
       [](const fs::path& out, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, out);
       },
       "a link is there now"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = root_ / fmt::format("model{}", n);
    const fs::path elsewhere = root_ / fmt::format("elsewhere{}", n++);
    if (c.is_empty_folder_at_start) fs::create_directories(out);
    ExportOptions options = small();
    // The last step of writing: the output was checked long before.
    options.progress = [&](std::string_view line) {
      if (line == "listing the files") c.during(out, elsewhere);
    };
    auto done = export_model(ckpt, out, options);
    if (c.found.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(fs::is_regular_file(out / "bundle.json"));
      continue;
    }
    if (done) {
      ADD_FAILURE() << "put in place over what the user made";
      continue;
    }
    const fs::path kept = kept_folder(done.error());
    EXPECT_EQ(done.error(), fmt::format("{}: {}; nothing there was touched, and the finished export is kept in {}: "
                                        "move it there yourself once the way is clear",
                                        out.string(), c.found, kept.string()));
    // The user's things as they were; the finished work beside them, whole.
    if (fs::is_symlink(out)) {
      EXPECT_EQ(fs::read_symlink(out), elsewhere);
      EXPECT_TRUE(fs::is_empty(elsewhere));
    } else {
      std::ifstream in(fs::is_directory(out) ? out / "notes.txt" : out);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    }
    EXPECT_EQ(kept.parent_path(), root_);
    EXPECT_TRUE(fs::is_regular_file(kept / "bundle.json"));
    EXPECT_FALSE(fs::exists(kept / base::kClaimMarker));
    // The next export to that output names it and leaves it (through the
    // link made meanwhile it goes into another folder).
    if (fs::is_symlink(out)) continue;
    std::vector<std::string> said;
    ExportOptions again = small();
    again.progress = [&](std::string_view line) { said.emplace_back(line); };
    (void)export_model(ckpt, out, again);
    EXPECT_TRUE(std::ranges::any_of(said, [&](const std::string& line) {
      return line == fmt::format("{} stays: an earlier export to {} may have kept its finished work there; move it "
                                 "there once the way is clear, or remove it",
                                 kept.string(), out.string());
    }));
    EXPECT_TRUE(fs::is_regular_file(kept / "bundle.json"));
  }
}

TEST_F(ModelExport, OutputWithATrailingSlashOrThroughALinkNamesTheSameFolder) {
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  auto slashed = export_model(ckpt, root_.string() + "/model/", small());
  EXPECT_TRUE(slashed) << slashed.error();
  EXPECT_TRUE(fs::is_regular_file(root_ / "model/bundle.json"));

  // A link to an empty folder: the folder is filled, the link stays.
  fs::create_directories(root_ / "disk/models/m");
  fs::create_directory_symlink(root_ / "disk/models/m", root_ / "link");
  auto linked = export_model(ckpt, root_ / "link", small());
  EXPECT_TRUE(linked) << linked.error();
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "disk/models/m/bundle.json"));

  // A link to nothing is refused before any work, and stays.
  fs::create_symlink("nowhere", root_ / "dangling");
  auto dangling = export_model(ckpt, root_ / "dangling", small());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), fmt::format("{} is a link to nowhere, which is not a folder; name a folder to write "
                                          "the model into",
                                          (root_ / "dangling").string()));
  EXPECT_EQ(fs::read_symlink(root_ / "dangling"), "nowhere");
  // Nothing of the work folders stays beside them.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  for (const auto& e : fs::directory_iterator(root_ / "disk/models"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Fills the file system `file` is on, then frees room_bytes of it again.
void fill_leaving(const fs::path& file, std::uint64_t room_bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("the filler cannot be made");
  const std::string chunk(1 << 16, 'f');
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) size += n;
  const bool ok = errno == ENOSPC && size >= off_t(room_bytes) && ::ftruncate(fd, size - off_t(room_bytes)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("the file system cannot be filled");
}

// `text` with the model folder in the export's work folder in `beside`
// (".model.partial-<pid>-<stamp>/model") named "{work}".
std::string with_work_named(std::string text, const fs::path& beside) {
  const auto at = text.find((beside / ".model.partial-").string());
  const auto end = at == std::string::npos ? at : text.find("/model/", at);
  if (end == std::string::npos) return text;
  return text.replace(at, end + std::string_view("/model").size() - at, "{work}");
}

// A disk that runs out at each kind of file the export writes: the error
// names that file and the system's cause, and nothing of the export stays.
// The disk fills at a step the progress names, with room left for the files
// written between that step and the one that is to fail.
TEST_F(ModelExport, AFullDiskNamesTheFileWrittenAndTheCause) {
  // The exports run in forked children: no thread of the pool may run then.
  ASSERT_TRUE(tensor::set_num_threads(1));
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  // The sizes of what it writes, from an export onto a disk with room.
  const fs::path fresh = root_ / "fresh";
  ASSERT_TRUE(export_model(ckpt, fresh, small()));
  // A tmpfs gives a file whole pages.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto pages = [&](std::uint64_t bytes) { return (bytes + page - 1) / page * page; };
  std::uint64_t disk_bytes = 1 << 20;  // room for the whole export to run out anywhere
  for (const auto& e : fs::recursive_directory_iterator(fresh))
    if (e.is_regular_file()) disk_bytes += pages(e.file_size());
  // The flow graphs hold their weights in the model file, the codec's beside it.
  const std::string flow = vtts_coreml::velmur::flow_lm::package_name(40, 1);
  const std::string codec = vtts_coreml::velmur::mimi::package_name(8);
  const std::string in_package = ".mlpackage/Data/com.apple.CoreML";
  const std::string no_space = "No space left on device";
  struct Case {
    const char* what;
    std::string fill_at;  // the progress line
    std::vector<std::string> room_for;
    std::string want;
  };
  const Case cases[] = {
      {"the tokenizer's copy", "loading the checkpoint", {},
       "{work}/tokenizer.json: cannot be written: " + no_space},
      {"the host tensors", "loading the checkpoint", {"tokenizer.json"},
       "{work}/host.safetensors: cannot be written: " + no_space},
      {"a voice", "loading the checkpoint", {"tokenizer.json", "host.safetensors"},
       "{work}/voices/alice.safetensors: cannot be written: " + no_space},
      {"a graph", "building " + flow, {}, "write {work}/" + flow + in_package + "/model.mlmodel: " + no_space},
      {"a graph's weights", "building " + codec, {codec + in_package + "/model.mlmodel"},
       "write {work}/" + codec + in_package + "/weights/weight.bin: " + no_space},
      {"the manifest", "listing the files", {}, "{work}/bundle.json: cannot be written: " + no_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t room = 0;
    for (const std::string& file : c.room_for) room += pages(fs::file_size(fresh / file));
    const fs::path small_disk = root_ / "small";
    fs::create_directories(small_disk);
    const auto answer = ::velmur::testing::run_on_small_tmpfs(small_disk, disk_bytes, [&] {
      bool is_full = false;
      ExportOptions options = small();
      options.progress = [&](std::string_view line) {
        if (line != c.fill_at || is_full) return;
        fill_leaving(small_disk / "filler", room);
        is_full = true;
      };
      auto done = export_model(ckpt, small_disk / "model", options);
      std::string said = done ? std::string("exported") : with_work_named(done.error(), small_disk);
      // Nothing of the export stays.
      for (const std::string& name : names_in(small_disk))
        if (name != "filler") said += "; left: " + name;
      return said;
    });
    if (!answer) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
    EXPECT_EQ(*answer, c.want);
  }
}

// A folder's whole content: each entry by relative path, a file with its
// bytes, a link with its target. Each export draws its packages' identifiers
// afresh: those are replaced by the items' paths, and the digests of the
// files that hold them left out.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  return ::velmur::testing::tree_of(folder, [](const std::string& at, std::string bytes) {
    if (at.ends_with(".mlpackage/Manifest.json")) {
      auto manifest = nlohmann::json::parse(bytes);
      nlohmann::json by_path;
      for (const auto& [id, item] : manifest["itemInfoEntries"].items()) {
        by_path[item["path"].get<std::string>()] = item;
        if (manifest["rootModelIdentifier"] == id) manifest["rootModelIdentifier"] = item["path"];
      }
      manifest["itemInfoEntries"] = by_path;
      return manifest.dump(2);
    }
    if (at == "bundle.json") {
      auto bundle = nlohmann::json::parse(bytes);
      for (auto& f : bundle["files"])
        if (f["path"].get<std::string>().ends_with(".mlpackage/Manifest.json")) f.erase("sha256");
      return bundle.dump(2);
    }
    return bytes;
  });
}

// A process killed at any step of an export, then the same export twice: the
// first succeeds (or, when the kill came once the model was in place, finds
// the output filled), the second finds it filled; the output is the export a
// fresh run writes, and nothing hidden stays beside it but what the user made
// there, which each export names and none removes.
TEST_F(ModelExport, AKillAtAnyStepLeavesWhatTheNextExportsTakeOrName) {
  // The killed runs are forked children: no thread of the pool may be
  // running then (a child would wait for it for ever).
  ASSERT_TRUE(tensor::set_num_threads(1));
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  const fs::path ckpt = checkpoint(checkpoint_gen::exportable(8));
  std::vector<std::string> steps;
  ExportOptions record = small();
  record.progress = [&](std::string_view line) { steps.emplace_back(line); };
  ASSERT_TRUE(export_model(ckpt, root_ / "fresh", record));
  const auto fresh = tree_of(root_ / "fresh");
  // The steps reach the last moment before the rename into place, and past it.
  ASSERT_GE(steps.size(), 2u);
  ASSERT_EQ(steps[steps.size() - 2], "putting the model in place");
  ASSERT_EQ(steps.back(), "clearing the work folder");
  ASSERT_EQ(threads_of_this_process(), 1u);

  const base::NameForm form{".model.partial-", ""};
  int n = 0;
  for (const auto& c : ::velmur::testing::kOutputForms) {
    for (std::size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE(fmt::format("{}, killed at \"{}\"", c.what, steps[step]));
      const fs::path top = root_ / fmt::format("run{}", n++);
      const auto [out, folder] = c.make(top, "model");
      const fs::path beside = folder.parent_path();
      const auto users = ::velmur::testing::LookAlikes::plant(beside, form.make(), form.make(), ".model.partial-notes");
      std::set<std::string> want_beside = names_in(beside);
      want_beside.insert(folder.filename());
      const std::set<std::string> want_top = out == folder ? std::set<std::string>{} : names_in(top);

      // By the line's text: the lines naming what stays beside the output come first.
      const auto killed_run = ::velmur::testing::kill_at_step(0, [&](const std::function<void()>& hook) {
        ExportOptions o = small();
        o.progress = [&](std::string_view line) {
          if (line == steps[step]) hook();
        };
        (void)export_model(ckpt, out, o);
      });
      ASSERT_TRUE(killed_run) << killed_run.error();

      for (int rerun = 1; rerun <= 2; ++rerun) {
        SCOPED_TRACE(fmt::format("rerun {}", rerun));
        std::vector<std::string> said;
        ExportOptions o = small();
        o.progress = [&](std::string_view line) { said.emplace_back(line); };
        auto done = export_model(ckpt, out, o);
        if (rerun == 1 && steps[step] != "clearing the work folder") {
          EXPECT_TRUE(done) << done.error();
        } else {
          const fs::path named = out == folder ? out : fs::canonical(folder);
          EXPECT_EQ(done ? "" : done.error(), named.string() + " already exists and is not an empty folder");
        }
        EXPECT_TRUE(std::ranges::any_of(said, [&](const std::string& line) {
          return line.starts_with(users.folder.string() + " stays");
        })) << "the user's folder of the work folders' form is named";
      }
      EXPECT_EQ(differences(tree_of(folder), fresh), std::vector<std::string>{});
      EXPECT_EQ(names_in(beside), want_beside);
      if (out != folder) {
        EXPECT_EQ(names_in(top), want_top);
        EXPECT_EQ(fs::read_symlink(out), folder);
      }
      EXPECT_EQ(users.changed(), std::vector<std::string>{});
      fs::remove_all(top);  // 40 MB a kill point, checked
    }
  }
}

}  // namespace
}  // namespace vtts::model_export
