/*
 * Exercises VelmurModels end to end: manifest decoding and its refusals, path containment,
 * size-and-digest checks, the installed test, installs from a local folder and downloads from a
 * loopback HTTPS server that logs each request. Model builds a folder and its manifest from a
 * path-to-content map, and ModelStore gives every test a fresh temporary directory. Download adds
 * a suite-wide certificate authority, points the shared HttpSession at it before each test and
 * resets the session after the suite. Its requests() reads and then empties the server's log, so
 * each call sees only the requests made since the previous call.
 */
#include "velmur_tts/velmur_models.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "platform/digest.hpp"
#include "velmur_testing/https_server.hpp"
#include "velmur_testing/small_tmpfs.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_tts/http_session.hpp"
#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string sha256Hex(std::string_view data) { return platform::digest::sha256_hex(data); }

// A file that cannot be opened yields an empty string rather than an exception, so the concurrent
// reader below counts a missing voice file as torn instead of crashing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories and overwrites any existing file; the temporary stream is
// closed at the end of the statement, so the bytes are on disk before the next call.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A model folder: its files by path, and a manifest listing them (plus the
// engine's keys, which the store must ignore).
struct Model {
  // Defaults to 7, which is why the download tests expect a staging folder named
  // "Models.partial-7".
  std::int64_t built = 7;
  std::map<std::string, std::string> files;

  // Entries follow the map's key order, so they are sorted by path: "flow_step…" before
  // "tokenizer.json" before "voices/…", which is why the decoder test finds the weight file at
  // index 0. The engine keys after "files" are there only to show that the store ignores them.
  std::string manifest() const {
    std::string entries;
    for (const auto& [path, content] : files) {
      // A comma goes only between entries, so an empty map gives "files":[].
      if (!entries.empty()) entries += ",";
      entries += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", path, content.size(),
                             sha256Hex(content));
    }
    return fmt::format(
        R"({{"built":{},"files":[{}],"dims":{{"d":8,"heads":2,"layers":1,"ff":16,"ldim":4,)"
        R"("flow_d":8,"flow_blocks":1}},"ctx":64,"prefill_len":16,"mimi_window":8,)"
        R"("max_frames":32,"eos_threshold":-4.0,"temperature":0.7,"languages":["en","fr"]}})",
        built, entries);
  }

  // The listed files are written first and bundle.json last.
  void writeTo(const fs::path& folder) const {
    for (const auto& [path, content] : files) put(folder / path, content);
    put(folder / "bundle.json", manifest());
  }
};

// The sizes are 12, 3000 and 200000 bytes; the 200000-byte weight is what overflows the 64 KiB
// file system in the full-disk test.
Model sampleModel(std::int64_t built = 7) {
  Model m;
  m.built = built;
  m.files["tokenizer.json"] = R"({"model":{}})";
  m.files["voices/alba.safetensors"] = std::string(3000, 'v');
  m.files["flow_step.mlpackage/Data/weight.bin"] = std::string(200000, 'w');
  return m;
}

class ModelStore : public ::testing::Test {
 protected:
  velmur::testing::TempDir temp_{"velmur-models"};
  // Declared after temp_, so it is initialised from an already-built temporary directory.
  const fs::path dir = temp_.path();
};

TEST(Manifest, DecodesStoreKeysAndIgnoresTheEngineKeys) {
  const auto m = VelmurModels::decodeManifest(sampleModel(42).manifest());
  EXPECT_EQ(m.built, 42);
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].path, "flow_step.mlpackage/Data/weight.bin");
  EXPECT_EQ(m.files[0].size, 200000);
  EXPECT_EQ(m.files[0].sha256.size(), 64u);
}

// Each case pairs a bad manifest with a word the DecodingError's message must contain. For example
// 18446744073709551615 is past the largest signed 64-bit value, and 7.5 is not an integer, so both
// must be refused as "built".
TEST(Manifest, RefusesMissingOrMistypedKeys) {
  struct Case {
    std::string_view json, culprit;
  } cases[] = {
      {R"({"files":[]})", "built"},
      {R"({"built":"7","files":[]})", "built"},
      {R"({"built":7.5,"files":[]})", "built"},
      {R"({"built":18446744073709551615,"files":[]})", "built"},
      {R"({"built":7})", "files"},
      {R"({"built":7,"files":{}})", "files"},
      {R"({"built":7,"files":[{"path":"a","size":1}]})", "sha256"},
      {R"({"built":7,"files":[{"path":"a","size":"1","sha256":"x"}]})", "size"},
      {R"({"built":7,"files":[{"path":1,"size":1,"sha256":"x"}]})", "path"},
      {R"({"built":7,"files":["a"]})", "files[0]"},
      {R"([])", "object"},
      {R"({"built":7,)", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Only DecodingError is caught; any other exception escapes and fails the test, and a manifest
    // that decodes is reported through ADD_FAILURE.
    try {
      VelmurModels::decodeManifest(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.culprit));
    }
  }
}

TEST(Manifest, ContainedPaths) {
  // "c..d" passes because ".." is refused only as a whole component.
  for (std::string_view ok : {"a", "voices/x.safetensors", "a.b/c..d/e"}) {
    EXPECT_TRUE(VelmurModels::isContainedPath(ok)) << ok;
  }
  // The three-character view keeps its embedded NUL, which a plain literal would cut off; "a/"
  // fails because its last component is empty.
  for (std::string_view bad : {std::string_view(""), std::string_view("/etc/passwd"),
                               std::string_view("../x"), std::string_view("a/../../x"),
                               std::string_view("a/.."), std::string_view("a//b"),
                               std::string_view("./a"), std::string_view("a\\..\\x"),
                               std::string_view("a\0b", 3), std::string_view("a/")}) {
    EXPECT_FALSE(VelmurModels::isContainedPath(bad)) << bad;
  }
}

TEST_F(ModelStore, FileMatchesSizeAndLowerCaseDigest) {
  put(dir / "f", "hello");
  const std::string digest = sha256Hex("hello");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VelmurModels::fileMatches(dir / "f", 5, digest));
  // The digest comparison is exact, so an upper-case digest of the right bytes does not match.
  EXPECT_FALSE(VelmurModels::fileMatches(dir / "f", 5, upper));
  EXPECT_FALSE(VelmurModels::fileMatches(dir / "f", 6, digest));
  EXPECT_FALSE(VelmurModels::fileMatches(dir / "missing", 5, digest));
  // Larger than one 8 MiB read: the digest runs over every piece.
  const std::string big(0x800000 + 17, 'q');
  put(dir / "big", big);
  EXPECT_TRUE(VelmurModels::fileMatches(dir / "big", static_cast<std::int64_t>(big.size()), sha256Hex(big)));
}

TEST_F(ModelStore, InstalledTestChecksManifestAndListedFilesOnly) {
  const fs::path folder = dir / "m";
  Model m = sampleModel();
  m.writeTo(folder);
  EXPECT_TRUE(VelmurModels::isInstalled(folder));
  put(folder / "voices/alba.safetensors", "other content");  // contents are not examined
  fs::create_directories(folder / "flow_step.mlmodelc");      // unlisted: no part
  EXPECT_TRUE(VelmurModels::isInstalled(folder));
  fs::remove(folder / "tokenizer.json");
  EXPECT_FALSE(VelmurModels::isInstalled(folder));

  put(dir / "nobuilt/bundle.json", R"({"files":[]})");
  EXPECT_FALSE(VelmurModels::isInstalled(dir / "nobuilt"));
  // The listed path climbs out of the folder, so the answer is false even though
  // "../m/bundle.json" exists.
  put(dir / "climb/bundle.json", R"({"built":1,"files":[{"path":"../m/bundle.json","size":1,"sha256":"x"}]})");
  EXPECT_FALSE(VelmurModels::isInstalled(dir / "climb"));
  EXPECT_FALSE(VelmurModels::isInstalled(dir / "absent"));
}

TEST_F(ModelStore, InstallCopiesAndSkipsTheSameBuild) {
  const fs::path source = dir / "bundle/Models";
  const fs::path target = dir / "group/Models";
  sampleModel(7).writeTo(source);
  EXPECT_EQ(VelmurModels::install(source, target), target);
  EXPECT_TRUE(VelmurModels::isInstalled(target));
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), std::string(3000, 'v'));
  // Install also leaves a CACHEDIR.TAG in the target.
  EXPECT_TRUE(fs::exists(target / "CACHEDIR.TAG"));

  // Same build, all files present, different contents: nothing is touched.
  put(target / "voices/alba.safetensors", "edited");
  // An unlisted cache folder; once a later install replaces the folder it must be gone, showing
  // that the whole folder was swapped and not patched.
  put(target / "flow_step.mlmodelc/compiled", "cache");
  VelmurModels::install(source, target);
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), "edited");

  // Same build with a listed file missing: the whole folder is replaced.
  fs::remove(target / "tokenizer.json");
  VelmurModels::install(source, target);
  EXPECT_TRUE(VelmurModels::isInstalled(target));
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), std::string(3000, 'v'));
  EXPECT_FALSE(fs::exists(target / "flow_step.mlmodelc"));

  // A lower build replaces too: only equality counts.
  Model older = sampleModel(3);
  older.files["voices/alba.safetensors"] = "old voice";
  fs::remove_all(source);
  older.writeTo(source);
  VelmurModels::install(source, target);
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), "old voice");

  // No staging folders stay behind.
  std::vector<std::string> names;
  // Only "Models" may remain in the parent, so neither staging nor claimed folders survive the
  // four installs.
  for (const auto& e : fs::directory_iterator(dir / "group")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("Models"));
}

// A claimed folder of `form` a killed install left: a half copy and the
// folder it replaced inside, its marker there and no one holding it.
fs::path abandonedClaim(const fs::path& parent, const base::NameForm& form) {
  auto claim = base::ClaimedFolder::create(parent, form);
  // On failure this records the error and returns an empty path so the calling test can carry on.
  EXPECT_TRUE(claim) << claim.error().message();
  if (!claim) return {};
  // "new" stands for the half-made copy and "replaced" for a previous installation moved aside,
  // the two things a killed install can leave in its claim.
  put(claim->path() / "new/tokenizer.json", "half a copy");
  sampleModel().writeTo(claim->path() / "replaced");
  return claim->path();  // the claim goes here: its lock is free, as after a kill
}

// The folders of the install form in `parent`: what a sweep could consider.
std::vector<fs::path> installingFolders(const fs::path& parent, const base::NameForm& form) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(parent))
    if (form.matches(e.path().filename().string())) found.push_back(e.path());
  // Sorted so the result can be compared with an equally sorted list whatever order the directory
  // gives.
  std::ranges::sort(found);
  return found;
}

// An install killed midway leaves its claimed folder (a half copy, or the
// previous installation it replaced) beside the target; the next install of
// the same target removes it. Nothing else goes: not a live install's folder,
// not one without the claim's marker, not another target's, not the user's
// look-alikes (the names installs used to use among them), a link or another
// user's folder.
TEST_F(ModelStore, InstallRemovesOnlyTheFoldersKilledInstallsLeft) {
  const fs::path group = dir / "group";
  const fs::path target = group / "Models";
  sampleModel(7).writeTo(dir / "src");
  fs::create_directories(group);
  // The same name form install uses for this target, so every folder planted with it is one the
  // sweep might consider.
  const base::NameForm form{".Models.installing-", ""};
  const fs::path killed = abandonedClaim(group, form);
  auto live = base::ClaimedFolder::create(group, form);
  ASSERT_TRUE(live);
  sampleModel(6).writeTo(live->path() / "replaced");
  // Takes a matching name but never claims it, so it carries no marker and must survive.
  const fs::path unmarked = group / form.make();
  sampleModel(5).writeTo(unmarked);
  const fs::path outside = dir / "outside";
  sampleModel(4).writeTo(outside);
  // A symbolic link with a matching name that points outside the parent; the sweep must keep both
  // the link and the folder it points at.
  const fs::path link = group / form.make();
  fs::create_directory_symlink(outside, link);
  std::vector<fs::path> kept = {live->path(), unmarked, link, outside, abandonedClaim(group, {".Voices.installing-", ""})};
  // Names close to the form that it does not claim; they must all stay.
  for (std::string_view name : {".Models.installing-1a2b3c4d", ".Models.old-1a2b3c4d", ".Models.installing-4242-17"}) {
    sampleModel(3).writeTo(group / name);
    kept.push_back(group / name);
  }
  // Only root can change owners; lchown acts on each entry itself rather than a link's
  // destination, so the abandoned claim belongs to another owner and the sweep must skip it.
  if (::geteuid() == 0) {
    kept.push_back(abandonedClaim(group, form));
    for (const auto& e : fs::recursive_directory_iterator(kept.back())) ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0);
    ASSERT_EQ(::lchown(kept.back().c_str(), 12345, 12345), 0);
  }

  VelmurModels::install(dir / "src", target);
  EXPECT_TRUE(VelmurModels::isInstalled(target));
  EXPECT_FALSE(fs::exists(killed));
  // symlink_status makes the link count as present even if the sweep had removed what it points
  // at.
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(VelmurModels::isInstalled(outside));
  std::vector<fs::path> planted;
  // Every kept folder in the group whose name matches the form; after the install exactly these
  // remain, so the install's own claim went and nothing else did.
  for (const auto& p : kept)
    if (p.parent_path() == group && form.matches(p.filename().string())) planted.push_back(p);
  std::ranges::sort(planted);
  EXPECT_EQ(installingFolders(group, form), planted) << "its own folder went once the install was done";

  // Replacing an installation: the replaced folder goes with this install's own folder.
  Model next = sampleModel(8);
  next.files["voices/alba.safetensors"] = "next voice";
  fs::remove_all(dir / "src");
  next.writeTo(dir / "src");
  VelmurModels::install(dir / "src", target);
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), "next voice");
  EXPECT_EQ(installingFolders(group, form), planted);
}

// A link at the target is replaced as the link it is: the folder it points
// at, its files and the user's own beside them, are never touched.
TEST_F(ModelStore, InstallOverALinkLeavesTheFolderItPointsAt) {
  const fs::path mine = dir / "mine";
  sampleModel(3).writeTo(mine);
  put(mine / "notes.txt", "mine");
  const fs::path target = dir / "group" / "Models";
  fs::create_directories(target.parent_path());
  // The target is itself a link to the user's folder with an extra notes file.
  fs::create_directory_symlink(mine, target);
  sampleModel(7).writeTo(dir / "src");
  VelmurModels::install(dir / "src", target);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(VelmurModels::decodeManifest(slurp(target / "bundle.json")).built, 7);
  EXPECT_EQ(slurp(mine / "notes.txt"), "mine");
  EXPECT_TRUE(VelmurModels::isInstalled(mine));
  EXPECT_EQ(VelmurModels::decodeManifest(slurp(mine / "bundle.json")).built, 3);
}

TEST_F(ModelStore, InstallFromAFolderWithoutManifestLeavesTheTargetAlone) {
  const fs::path target = dir / "target";
  sampleModel().writeTo(target);
  // The default string_view is empty, so the first round writes no bundle.json and the second
  // writes one that lacks "files".
  for (std::string_view manifest : {std::string_view(), std::string_view(R"({"built":1})")}) {
    const fs::path source = dir / "src";
    fs::remove_all(source);
    put(source / "tokenizer.json", "{}");
    if (!manifest.empty()) put(source / "bundle.json", manifest);
    try {
      VelmurModels::install(source, target);
      ADD_FAILURE() << "installed";
    } catch (const VelmurError& e) {
      // Both rounds must produce the same message, and the existing target must stay installed.
      EXPECT_EQ(e.description(), source.string() + " has no readable bundle.json");
    }
    EXPECT_TRUE(VelmurModels::isInstalled(target));
  }
}

TEST_F(ModelStore, AReaderSeesTheOldOrTheNewFolderWholeDuringInstalls) {
  // The voice contents differ, so the reader can tell which build it saw; the builds differ too,
  // so each install really swaps.
  Model a = sampleModel(1), b = sampleModel(2);
  a.files["voices/alba.safetensors"] = std::string(3000, 'a');
  b.files["voices/alba.safetensors"] = std::string(3000, 'b');
  a.writeTo(dir / "a");
  b.writeTo(dir / "b");
  const fs::path target = dir / "Models";
  VelmurModels::install(dir / "a", target);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      const std::string voice = slurp(target / "voices/alba.safetensors");
      if (voice != a.files["voices/alba.safetensors"] && voice != b.files["voices/alba.safetensors"]) ++torn;
      // A moment where the manifest or a listed file is absent also counts as torn.
      if (!VelmurModels::isInstalled(target)) ++torn;
    }
  });
  // Twenty installs alternating between "b" (even i) and "a" (odd i), each replacing the other's
  // build while the reader runs.
  for (int i = 0; i < 20; ++i) VelmurModels::install(dir / (i % 2 ? "a" : "b"), target);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(Manifest, RefusesSizesWhoseTotalOverflows) {
  // Two entries of 2^63-1 bytes: their sum is past any 64-bit file size.
  try {
    VelmurModels::decodeManifest(
        R"({"built":1,"files":[{"path":"a","size":9223372036854775807,"sha256":"x"},)"
        R"({"path":"b","size":9223372036854775807,"sha256":"y"}]})");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_THAT(e.what(), HasSubstr("sizes overflow"));
  }
}

// Installing onto a file system that fills up (skipped where the system
// allows no unprivileged namespaces; platform/file_copy's tests cover the copy).
TEST_F(ModelStore, InstallOntoAFullDiskReportsNoSpace) {
  // The sample's 200 kB weight cannot fit on the 64 KiB file system mounted below.
  sampleModel().writeTo(dir / "src");  // 200 kB of weights
  fs::create_directories(dir / "small");
  auto message = velmur::testing::run_on_small_tmpfs(dir / "small", 64 * 1024, [&] {
    VelmurModels::install(dir / "src", dir / "small/Models");
    return std::string("installed");
  });
  // No value comes back when the namespaces cannot be made, and the test is then skipped.
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  // A completed install would yield "installed", which lacks this text and fails the expectation.
  EXPECT_THAT(*message, HasSubstr("No space left on device"));
}

// ---- downloads from a loopback HTTPS server ----

using velmur::testing::HttpsServer;
using velmur::testing::TestCertificates;

class Download : public ModelStore {
 protected:
  // Certificates are made once for the whole suite; SetUp skips every test when the tools to make
  // them are absent.
  static void SetUpTestSuite() {
    // A certificate authority of the test's own and a server certificate for 127.0.0.1.
    if (velmur::testing::https_tools_available()) certs_ = TestCertificates::make({"IP:127.0.0.1"});
  }
  static void TearDownTestSuite() {
    certs_.reset();
    // Restores the shared session's default configuration so later suites do not trust the test
    // authority.
    HttpSession::shared().configure({});
  }
  void SetUp() override {
    if (!certs_) GTEST_SKIP() << "python3 or openssl is missing";
    // Points the shared session at the test authority, with five-second limits so a stalled server
    // fails the test quickly.
    HttpSession::shared().configure({.caFile = certs_->ca_file(), .connectTimeoutSeconds = 5, .stallTimeoutSeconds = 5});
    served = dir / "www/model";
    log = dir / "requests.log";
    target = dir / "group/Models";
  }

  // Each log line is the requested path followed by the Range header or "-" when there was none.
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Truncating after reading lets the next call see only the requests made since this one.
    std::ofstream(log, std::ios::trunc);
    return lines;
  }

  // The progress callback may run on any thread, so the fractions are collected under a mutex;
  // get() rethrows whatever the download threw.
  std::vector<double> download(const HttpsServer& server) {
    std::mutex m;
    std::vector<double> seen;
    VelmurModels::download(server.url("/model"), target, [&](double p) {
      std::lock_guard lock(m);
      seen.push_back(p);
    }).get();
    return seen;
  }

  static inline std::optional<TestCertificates> certs_;
  fs::path served, log, target;
};

TEST_F(Download, InstallsVerifiedFilesWithProgressThenSkipsTheSameBuild) {
  const Model model = sampleModel();
  model.writeTo(served);
  HttpsServer server(dir / "www", *certs_, log);
  const auto progress = download(server);
  EXPECT_TRUE(VelmurModels::isInstalled(target));
  EXPECT_EQ(slurp(target / "bundle.json"), model.manifest());  // exactly as served
  EXPECT_EQ(slurp(target / "flow_step.mlpackage/Data/weight.bin"), std::string(200000, 'w'));
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(fs::exists(dir / "group/Models.partial-7"));
  // Four requests: the manifest and its three files.
  EXPECT_EQ(requests().size(), 4u);

  // The same build is already installed, so only the manifest is fetched and progress jumps
  // straight to 1.0.
  EXPECT_THAT(download(server), ElementsAre(1.0));
  EXPECT_THAT(requests(), ElementsAre("/model/bundle.json -"));
}

// The download swaps its folder in through a claimed folder as install does,
// and removes the ones killed installs or downloads of the same target left.
TEST_F(Download, RemovesTheFoldersKilledInstallsLeftAndLeavesNoneOfItsOwn) {
  fs::create_directories(target.parent_path());
  const base::NameForm form{".Models.installing-", ""};
  // Two builds, so the second download replaces an existing installation and the replaced folder
  // passes through a claim as well.
  for (int build : {1, 2}) {
    SCOPED_TRACE(build);
    sampleModel(build).writeTo(served);
    const fs::path killed = abandonedClaim(target.parent_path(), form);
    auto live = base::ClaimedFolder::create(target.parent_path(), form);
    ASSERT_TRUE(live);
    HttpsServer server(dir / "www", *certs_, log);
    download(server);
    EXPECT_EQ(VelmurModels::decodeManifest(slurp(target / "bundle.json")).built, build);
    EXPECT_FALSE(fs::exists(killed));
    // Only the live claim is left, which is then released so the final listing holds just
    // "Models".
    EXPECT_EQ(installingFolders(target.parent_path(), form), std::vector<fs::path>{live->path()});
    live->remove();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("Models"));
}

TEST_F(Download, ResumesAnInterruptedTransfer) {
  sampleModel().writeTo(served);
  {
    // The server cuts the voice file after 1000 of its 3000 bytes, so the download fails with a
    // TransportError and no target appears.
    HttpsServer server(dir / "www", *certs_, log, {"--cut", "/model/voices/alba.safetensors=1000"});
    EXPECT_THROW(download(server), TransportError);
    EXPECT_FALSE(fs::exists(target));
  }
  const auto first = requests();
  HttpsServer server(dir / "www", *certs_, log);
  download(server);
  EXPECT_TRUE(VelmurModels::isInstalled(target));
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), std::string(3000, 'v'));
  // Files verified before the cut are not fetched again; the cut one continues.
  EXPECT_THAT(first, ElementsAre("/model/bundle.json -", "/model/flow_step.mlpackage/Data/weight.bin -",
                                 "/model/tokenizer.json -", "/model/voices/alba.safetensors -"));
  // The second attempt refetches the manifest, skips the two verified files and asks only for the
  // voice file's bytes from offset 1000.
  EXPECT_THAT(requests(), ElementsAre("/model/bundle.json -", "/model/voices/alba.safetensors bytes=1000-"));
}

TEST_F(Download, AServerIgnoringTheRangeStartsTheFileAfresh) {
  sampleModel().writeTo(served);
  {
    HttpsServer server(dir / "www", *certs_, log, {"--cut", "/model/voices/alba.safetensors=1000"});
    EXPECT_THROW(download(server), TransportError);
  }
  // This server answers the range request with the whole file; the download must start the file
  // again instead of appending 3000 bytes to the 1000 it kept.
  HttpsServer server(dir / "www", *certs_, log, {"--no-range"});
  download(server);
  EXPECT_EQ(slurp(target / "voices/alba.safetensors"), std::string(3000, 'v'));
}

TEST_F(Download, RefusesFilesThatDoNotVerifyAndKeepsTheInstalledBuild) {
  sampleModel(1).writeTo(served);
  {
    HttpsServer server(dir / "www", *certs_, log);
    download(server);
  }
  struct Case {
    std::string_view name;
    std::string_view servedContent;  // what the server sends for the voice file
  } cases[] = {
      {"digest", std::string_view("x")},  // same length as listed, other bytes
      {"longer", std::string_view("y")},
      {"shorter", std::string_view("z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model next = sampleModel(2);
    next.writeTo(served);  // manifest lists the good voice file
    std::size_t length = 3000;
    if (c.name == "longer") length = 3500;
    if (c.name == "shorter") length = 10;
    put(served / "voices/alba.safetensors", std::string(length, c.servedContent[0]));
    HttpsServer server(dir / "www", *certs_, log);
    try {
      download(server);
      ADD_FAILURE() << "installed";
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), "voices/alba.safetensors does not match its size or SHA-256");
    }
    // The installed build is whole and untouched; no half-made file stays staged.
    EXPECT_EQ(VelmurModels::decodeManifest(slurp(target / "bundle.json")).built, 1);
    EXPECT_EQ(slurp(target / "voices/alba.safetensors"), std::string(3000, 'v'));
    // The rejected file and the new manifest are not kept in "Models.partial-2".
    EXPECT_FALSE(fs::exists(dir / "group/Models.partial-2/voices/alba.safetensors"));
    EXPECT_FALSE(fs::exists(dir / "group/Models.partial-2/bundle.json"));
  }
}

TEST_F(Download, RefusesManifestPathsOutsideTheFolder) {
  for (std::string_view path : {"../escape.bin", "/tmp/escape.bin", "voices/../../escape.bin",
                                "voices\\\\..\\\\escape.bin"}) {
    SCOPED_TRACE(path);
    put(served / "bundle.json",
        fmt::format(R"({{"built":3,"files":[{{"path":"{}","size":1,"sha256":"{}"}}]}})", path,
                    sha256Hex("e")));
    HttpsServer server(dir / "www", *certs_, log);
    try {
      download(server);
      ADD_FAILURE() << "installed";
    } catch (const VelmurError& e) {
      EXPECT_THAT(e.description(), HasSubstr("not a path inside the model folder"));
    }
    // Paths are checked before any file is requested, so only the manifest was fetched.
    EXPECT_THAT(requests(), ElementsAre("/model/bundle.json -"));  // nothing else fetched
    EXPECT_FALSE(fs::exists(dir / "group/escape.bin"));
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(Download, RefusesAManifestWhoseSizesOverflowBeforeFetchingAnyFile) {
  // Two files of 2^63-1 bytes: a signed 64-bit total cannot hold their sum.
  put(served / "bundle.json",
      R"({"built":3,"files":[{"path":"a","size":9223372036854775807,"sha256":"x"},)"
      R"({"path":"b","size":9223372036854775807,"sha256":"y"}]})");
  HttpsServer server(dir / "www", *certs_, log);
  std::vector<double> seen;
  try {
    VelmurModels::download(server.url("/model"), target, [&](double p) { seen.push_back(p); }).get();
    ADD_FAILURE() << "installed";
  } catch (const DecodingError& e) {
    EXPECT_THAT(e.what(), HasSubstr("sizes overflow"));
  }
  // The overflow is found while decoding the manifest, before any progress is reported.
  EXPECT_TRUE(seen.empty());
  EXPECT_THAT(requests(), ElementsAre("/model/bundle.json -"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Download, ReportsHttpStatusesAndRefusesUntrustedOrPlainServers) {
  sampleModel().writeTo(served);
  {
    HttpsServer server(dir / "www", *certs_, log, {"--status", "/model/bundle.json=503"});
    try {
      download(server);
      ADD_FAILURE();
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), "bundle.json: HTTP 503");
    }
  }
  {
    // The weight file comes before the tokenizer in manifest order, so it is fetched and verified
    // before the 404 stops the download.
    HttpsServer server(dir / "www", *certs_, log, {"--status", "/model/tokenizer.json=404"});
    try {
      download(server);
      ADD_FAILURE();
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), "tokenizer.json: HTTP 404");
    }
    // Verified files stay staged for the next attempt.
    EXPECT_TRUE(fs::exists(dir / "group/Models.partial-7/flow_step.mlpackage/Data/weight.bin"));
  }
  HttpsServer server(dir / "www", *certs_, log);
  // With no authority file the session falls back to the system's authorities, which do not
  // include the test's, so the server's certificate is refused.
  HttpSession::shared().configure({});  // the system's authorities do not know the test's
  EXPECT_THROW(download(server), TransportError);
  std::string plain = server.url("/model");
  // Replaces "https" (5 characters) with "http", giving a plain-HTTP address that must also be
  // refused.
  plain.replace(0, 5, "http");
  EXPECT_THROW(VelmurModels::download(plain, target).get(), TransportError);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Download, StopsWhenCancelled) {
  sampleModel().writeTo(served);
  HttpsServer server(dir / "www", *certs_, log);
  std::stop_source stop;
  // The stop is requested before the download starts, so it ends with CancellationError and
  // creates no target.
  stop.request_stop();
  EXPECT_THROW(VelmurModels::download(server.url("/model"), target, {}, stop.get_token()).get(),
               CancellationError);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace velmur_tts
