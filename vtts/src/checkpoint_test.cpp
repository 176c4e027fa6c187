/*
 * Tests checkpoint location and its helpers against real temporary folders. Each Folder starts
 * with a generated tiny config.json, and the files locate only probes are one-byte placeholders.
 * locate returns canonical paths, so expectations are built from the canonical root. The tests
 * cover weight choice per quant, explicit weights paths, configuration files and links as roots,
 * error kinds and messages, voice order and warnings, and the legacy model-and-revision
 * translation.
 */
#include "checkpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/trace.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "detail/path_text.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::checkpoint {
namespace {

namespace fs = std::filesystem;
using synth::Quant;
using velmur::testing::TempDir;

// A checkpoint folder as locate sees it: a real config.json and placeholder
// files elsewhere (locate never opens the weights).
struct Folder {
  TempDir dir;
  // The temporary folder may itself sit behind a link, so expectations use its canonical form, as
  // locate does.
  fs::path root() const { return fs::canonical(dir.path()); }
  // One byte is enough for these placeholders, since locate checks only that they are regular
  // files.
  void add(std::string_view relative, std::string_view bytes = "x") const { dir.write(relative, bytes); }
  // Every Folder gets a parseable config, so each test varies only the other files.
  Folder() { add("config.json", checkpoint_gen::config_json(checkpoint_gen::tiny())); }
};

std::string quoted(const fs::path& p) { return detail::path_quoted(p); }

std::string relative_name(const Checkpoint& ck, const fs::path& root) {
  // Strips the root, so root / "model.q8.gguf" compares as "model.q8.gguf".
  return ck.weights.lexically_relative(root).string();
}

TEST(CheckpointLocate, ChoosesTheWeightsFileByWeightType) {
  Folder both;
  both.add("model.safetensors");
  both.add("model.q8.gguf");
  both.add("model.q4k.gguf");
  Folder only_q4k;
  only_q4k.add("model.q4k.gguf");
  Folder only_q8;
  only_q8.add("model.q8.gguf");

  // Walks every Quant value by index up to Quant::count, so a newly added type is also checked.
  for (std::size_t i = 0; i < Quant::count; ++i) {
    const Quant q(static_cast<Quant::Value>(i));
    SCOPED_TRACE(q.to_string());
    auto ck = Checkpoint::locate(both.dir.path().string(), {.quant = q});
    ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
    const std::string_view want = q == Quant::Q8_0 ? "model.q8.gguf" : q == Quant::Q4K ? "model.q4k.gguf" : "model.safetensors";
    EXPECT_EQ(ck->weights, both.root() / want);
    // The requested type comes back unchanged, whichever file was picked.
    EXPECT_EQ(ck->quant.value(), q.value());
    // Without model.safetensors every type but q4k falls back to the 8-bit GGUF.
    auto fallback = Checkpoint::locate(only_q8.dir.path().string(), {.quant = q});
    // Q4K tries only model.q4k.gguf and model.safetensors, and neither exists in only_q8.
    if (q == Quant::Q4K) {
      ASSERT_FALSE(fallback.has_value());
    } else {
      ASSERT_TRUE(fallback.has_value()) << fallback.error().to_string();
      EXPECT_EQ(relative_name(*fallback, only_q8.root()), "model.q8.gguf");
    }
  }

  const struct {
    Quant quant;
    std::string_view names;
  } missing[] = {
      {Quant::F32, "model.safetensors, model.q8.gguf"},
      {Quant::Q8_0, "model.q8.gguf, model.safetensors"},
      {Quant::Q6K, "model.safetensors, model.q8.gguf"},
  };
  // Q6K takes the default branch like F32, so both list safetensors first. Q8_0 lists its GGUF
  // first.
  for (const auto& c : missing) {
    SCOPED_TRACE(c.quant.to_string());
    auto ck = Checkpoint::locate(only_q4k.dir.path().string(), {.quant = c.quant});
    ASSERT_FALSE(ck.has_value());
    EXPECT_EQ(ck.error().kind(), Error::Kind::NotFound);
    EXPECT_EQ(ck.error().to_string(), fmt::format("no weights in {}; expected one of {} or an explicit weights path",
                                                  quoted(only_q4k.root()), c.names));
  }
  // With its own GGUF present, Q4K succeeds where the other types failed.
  auto q4k = Checkpoint::locate(only_q4k.dir.path().string(), {.quant = Quant::Q4K});
  ASSERT_TRUE(q4k.has_value()) << q4k.error().to_string();
  EXPECT_EQ(relative_name(*q4k, only_q4k.root()), "model.q4k.gguf");
}

TEST(CheckpointLocate, ExplicitWeightsPathMustStayInsideAndExist) {
  Folder f;
  f.add("sub/w.gguf");
  // A folder with a weights-like name shows that only regular files are accepted.
  fs::create_directories(f.dir / "sub/dir.gguf");
  f.add("model.safetensors");  // never chosen once a path is given

  // The explicit path is used even though model.safetensors exists.
  auto ok = Checkpoint::locate(f.dir.path().string(), {.weights = "sub/w.gguf"});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->weights, f.root() / "sub/w.gguf");

  const struct {
    std::string_view weights;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"../w.safetensors", Error::Kind::InvalidData,
       "weights path '../w.safetensors' must be relative to the checkpoint root"},
      {"/abs/w.gguf", Error::Kind::InvalidData, "weights path '/abs/w.gguf' must be relative to the checkpoint root"},
      {"sub/../../w.gguf", Error::Kind::InvalidData,
       "weights path 'sub/../../w.gguf' must be relative to the checkpoint root"},
      {std::string_view("sub/w.gguf\0x", 12), Error::Kind::InvalidData,
       std::string("weights path 'sub/w.gguf\0x' must be relative to the checkpoint root", 67)},
      {"", Error::Kind::InvalidData, "weights path '' must be relative to the checkpoint root"},
      {"sub/none.gguf", Error::Kind::NotFound, "checkpoint file is missing: " + quoted(f.root() / "sub/none.gguf")},
      {"sub/dir.gguf", Error::Kind::NotFound, "checkpoint file is missing: " + quoted(f.root() / "sub/dir.gguf")},
  };
  // Validation runs before the lookup, so only the two paths that stay inside reach required_file
  // and give NotFound. The NUL case needs explicit lengths, since its text and its message both
  // carry the NUL byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ck = Checkpoint::locate(f.dir.path().string(), {.weights = c.weights});
    ASSERT_FALSE(ck.has_value());
    EXPECT_EQ(ck.error().kind(), c.kind);
    EXPECT_EQ(ck.error().to_string(), c.message);
  }
  EXPECT_EQ(validate_relative_path("../x").error().to_string(),
            "weights path '../x' must be relative to the checkpoint root");
  EXPECT_TRUE(validate_relative_path("a/b.gguf").has_value());
  EXPECT_EQ(required_file(f.dir / "nope").error().to_string(), "checkpoint file is missing: " + quoted(f.dir / "nope"));
  // required_file returns its argument as given, here the non-canonical f.dir path.
  EXPECT_EQ(*required_file(f.dir / "sub/w.gguf"), f.dir / "sub/w.gguf");
}

TEST(CheckpointLocate, AConfigurationFileOfAnyNameMakesItsFolderTheRoot) {
  Folder f;
  f.add("model.safetensors");
  f.add("tokenizer.json");
  // After the copy and removal only other.json remains, so locating by folder would fail while
  // locating by the file works.
  fs::copy_file(f.dir / "config.json", f.dir / "other.json");
  fs::remove(f.dir / "config.json");
  // The link points at the folder itself, so the same checkpoint is reached through a second path.
  fs::create_directory_symlink(f.dir.path(), f.dir / "link");

  auto by_file = Checkpoint::locate((f.dir / "other.json").string(), {});
  ASSERT_TRUE(by_file.has_value()) << by_file.error().to_string();
  EXPECT_EQ(by_file->weights, f.root() / "model.safetensors");
  EXPECT_EQ(by_file->tokenizer, f.root() / "tokenizer.json");
  // The rate comes from the tiny generated config, which shows the file was really parsed.
  EXPECT_EQ(by_file->config.mimi.sample_rate, 24000u);

  // A folder reached through a link: paths are under the canonical root.
  fs::copy_file(f.dir / "other.json", f.dir / "config.json");
  // config.json is restored before this, so the folder reached through the link is a full
  // checkpoint again.
  auto linked = Checkpoint::locate((f.dir / "link").string(), {});
  ASSERT_TRUE(linked.has_value()) << linked.error().to_string();
  EXPECT_EQ(linked->weights, f.root() / "model.safetensors");

  // A bare file name: the working folder is the root.
  const fs::path before = fs::current_path();
  // The working folder is process-wide, so it is restored right after locate and before any ASSERT
  // can return early.
  fs::current_path(f.dir.path());
  auto bare = Checkpoint::locate("other.json", {});
  fs::current_path(before);
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->weights, f.root() / "model.safetensors");

  // No tokenizer.json: still located, without one.
  fs::remove(f.dir / "tokenizer.json");
  auto no_tokenizer = Checkpoint::locate(f.dir.path().string(), {});
  ASSERT_TRUE(no_tokenizer.has_value()) << no_tokenizer.error().to_string();
  // A missing tokenizer does not make locate fail; the field is simply empty.
  EXPECT_FALSE(no_tokenizer->tokenizer.has_value());
}

TEST(CheckpointLocate, MissingModelsHubReferencesAndBadConfigurations) {
  const struct {
    std::string_view model;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"owner/name", Error::Kind::NotFound, "no checkpoint at owner/name; for a Hugging Face repo, use hf://owner/name"},
      {"./owner/name", Error::Kind::NotFound, R"(no checkpoint at "./owner/name")"},
      {"a/b/c", Error::Kind::NotFound, R"(no checkpoint at "a/b/c")"},
      {"owner/name.json", Error::Kind::NotFound, R"(no checkpoint at "owner/name.json")"},
      {"C:/x", Error::Kind::NotFound, R"(no checkpoint at "C:/x")"},
      {"", Error::Kind::NotFound, R"(no checkpoint at "")"},
      // Cut at the NUL, the text would name another path.
      {std::string_view(".\0/elsewhere", 12), Error::Kind::Io, "Invalid argument"},
      {"hf://owner/name@main", Error::Kind::Unsupported,
       "cannot download hf://owner/name@main: vtts was built without the `hub` feature"},
      {"hf://owner/name", Error::Kind::Unsupported,
       "cannot download hf://owner/name: vtts was built without the `hub` feature"},
      {"hf://owner", Error::Kind::InvalidArgument,
       "`hf://owner` is not a Hugging Face model; expected hf://owner/name or hf://owner/name@revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto ck = Checkpoint::locate(c.model, {});
    ASSERT_FALSE(ck.has_value());
    EXPECT_EQ(ck.error().kind(), c.kind);
    EXPECT_EQ(ck.error().to_string(), c.message);
  }
  // value() unwraps the parse result and * the hub source inside it.
  auto resolved = hub::resolve(*hub::HubSource::parse("hf://a/b@v1").value());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_string(), "cannot download hf://a/b@v1: vtts was built without the `hub` feature");

  TempDir dir;
  dir.write("empty/model.safetensors", "x");
  // The folder has weights but no config.json, so reading the config gives NotFound with the
  // canonical config path.
  auto no_config = Checkpoint::locate((dir / "empty").string(), {});
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().kind(), Error::Kind::NotFound);
  EXPECT_TRUE(no_config.error().to_string().starts_with(
      fmt::format("cannot read config {}: ", quoted(fs::canonical(dir / "empty") / "config.json"))))
      << no_config.error().to_string();

  // Truncated JSON reads fine but fails to parse, which gives InvalidData.
  dir.write("bad/config.json", "{\"mimi\": ");
  auto bad = Checkpoint::locate((dir / "bad").string(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidData);
  EXPECT_TRUE(bad.error().to_string().starts_with(
      fmt::format("cannot parse config {}: ", quoted(fs::canonical(dir / "bad") / "config.json"))))
      << bad.error().to_string();

  // The lone byte 0xE9 starts no valid UTF-8 sequence, so reading fails as Io before any parsing.
  dir.write("latin1/config.json", "{\"x\": \"\xE9\"}");
  auto latin1 = Checkpoint::locate((dir / "latin1").string(), {});
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind(), Error::Kind::Io);

  // A path through a regular file is not "not found".
  dir.write("file", "x");
  // realpath fails here with a not-a-directory error, not NotFound, so locate reports Io instead
  // of "no checkpoint".
  auto through_file = Checkpoint::locate((dir / "file/config.json").string(), {});
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind(), Error::Kind::Io);
}

TEST(CheckpointRegisterVoices, AddsVoicesInNameOrderAndSkipsRefusedOnesWithAWarning) {
  Folder f;
  f.add("model.safetensors");
  f.add("voices/zed.safetensors");
  f.add("voices/alice.safetensors");
  f.add("embeddings/bob.safetensors");
  f.add("embeddings/alice.safetensors");  // hidden by voices/alice
  f.add("default-voice.safetensors");
  auto ck = Checkpoint::locate(f.dir.path().string(), {});
  ASSERT_TRUE(ck.has_value()) << ck.error().to_string();
  const fs::path root = f.root();
  // The expected order is by name bytes. The voices folder's alice wins over the embeddings one,
  // and the default voice file becomes "default".
  const std::vector<loader::VoiceEntry> want = {
      {"alice", root / "voices/alice.safetensors"},
      {"bob", root / "embeddings/bob.safetensors"},
      {"default", root / "default-voice.safetensors"},
      {"zed", root / "voices/zed.safetensors"},
  };
  EXPECT_EQ(ck->voices, want);

  // Collects trace events so that the warning can be checked below.
  base::trace::Capture capture;
  std::vector<std::string> added;
  ck->register_voices([&](std::string_view name, const fs::path& path) -> Result<void> {
    // Only bob is refused, so one warning is expected and the other three are added.
    if (name == "bob") return std::unexpected(Error::invalid_data(fmt::format("voice file {} is broken", path.string())));
    added.emplace_back(name);
    return {};
  });
  // The refusal of bob stops nothing: the later voices are still added in order.
  EXPECT_EQ(added, (std::vector<std::string>{"alice", "default", "zed"}));
  const auto warnings = capture.events("vtts::checkpoint");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::trace::Level::Warn);
  EXPECT_EQ(warnings[0].message, "skipping voice embedding");
  ASSERT_EQ(warnings[0].fields.size(), 2u);
  EXPECT_EQ(warnings[0].fields[0].name, "voice");
  EXPECT_EQ(warnings[0].fields[0].value, "bob");
  EXPECT_EQ(warnings[0].fields[1].name, "error");
  // The error field carries the refusal's own text, with bob's full path.
  EXPECT_EQ(warnings[0].fields[1].value, fmt::format("voice file {} is broken", want[1].path.string()));
}

TEST(LegacySource, TurnsABareRepositoryIdIntoAHubReference) {
  TempDir dir;
  const std::string folder = dir.path().string();
  const struct {
    std::string_view model;
    std::optional<std::string_view> revision;
    std::string want;  // the result, or the InvalidArgument message
    bool ok;
  } cases[] = {
      {"owner/name", "main", "hf://owner/name@main", true},
      {"owner/name", std::nullopt, "hf://owner/name", true},
      {"", std::nullopt, "hf://", true},
      {folder, std::nullopt, folder, true},
      {folder, "main", "a revision requires a Hugging Face repo ID", false},
      {"./x", "main", "a revision requires a Hugging Face repo ID", false},
      {"../x", std::nullopt, "../x", true},
      {"/no/such/abs", "v", "a revision requires a Hugging Face repo ID", false},
      {"owner/missing.json", std::nullopt, "owner/missing.json", true},
      {"owner/missing.json", "main", "a revision requires a Hugging Face repo ID", false},
      {"owner/.json", "main", "hf://owner/.json@main", true},  // a leading dot starts no extension
      {"owner/name.JSON", std::nullopt, "hf://owner/name.JSON", true},
      {"hf://owner/name", std::nullopt, "hf://owner/name", true},
      {"hf://owner/name", "main", "the revision goes in the model: hf://owner/name@revision", false},
      {"a/b/c", std::nullopt, "hf://a/b/c", true},  // judged later by the hub parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto got = legacy_source(c.model, c.revision);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().kind(), Error::Kind::InvalidArgument);
      EXPECT_EQ(got.error().to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace vtts::checkpoint
