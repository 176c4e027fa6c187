/*
 * Tests the voice catalog from name folding to on-demand registration, using files written into a
 * fresh TempDir for each test. fold() is checked on fixed cases and on every Unicode scalar, and
 * parse_catalog() on good lines and on a bad third line. create() and voices() are checked for
 * folders, files, missing files, text that is not UTF-8 and hub references, along with find()
 * ordering, fetch() path checks, loading once with retry, and concurrent first loads.
 * write_voice() and synth_with() build embedding files and a test synthesizer with voices already
 * registered, so register_voice() can be driven down both its registered-name and catalog
 * branches.
 */
#include "voice_catalog.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "synth/synth.hpp"
#include "tensor/weight_writer.hpp"
#include "testing/synth_fixture.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::voice_catalog {
namespace {

using velmur::testing::TempDir;

TEST(VoiceCatalogFold, LowersPerCharacterAndDropsLatinAccents) {
  struct Case {
    // Each case shows one rule: accents drop after lower-casing, sigma has no final form, İ
    // becomes two code points, ligatures and ß stay, and spaces, digits and hyphens pass through.
    std::string_view in, want;
  } cases[] = {
      {"JOSÉ", "jose"},
      {"josé", "jose"},
      {"Jose", "jose"},
      {"ΣΟΦΙΑΣ", "σοφιασ"},             // no final sigma: the mapping has no context
      {"\u0130stanbul", "i\u0307stanbul"},  // İ lowers to i + combining dot, which stays
      {"Ōta Ÿvette Ñ", "ota yvette n"},
      {"Æsir Straße Œuvre", "æsir straße œuvre"},
      {" Anna-Maria 2 ", " anna-maria 2 "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fold(c.in), c.want);
  }
}

TEST(VoiceCatalogFold, FoldedTextFoldsToItself) {
  // Every scalar value: a catalog name and a query folded twice must agree.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 encoding, so they are skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string once = fold(base::utf8::encode(c));
    // ADD_FAILURE lets the loop run on, so each failing code point is reported in hex.
    if (fold(once) != once) ADD_FAILURE() << "U+" << std::hex << uint32_t(c);
  }
}

TEST(VoiceCatalogParse, ReadsObjectAndArrayLinesSkippingBlankOnes) {
  // Covers CRLF endings, blank and whitespace-only lines, an unknown key with nested values, null
  // optional fields, keys in a different order from the table, and a last line without a newline.
  const std::string text =
      "{\"name\": \"José\", \"filename\": \"v/jose.safetensors\", \"voice_id\": \"es-1\", \"extra\": [1, {}]}\r\n"
      "\n"
      "   \t\n"
      "[\"Ana\", \"ana.safetensors\", null, \"es\", \"bright\"]\n"
      "{\"filename\": \"b.safetensors\", \"description\": null, \"name\": \"Bo\"}";
  auto voices = parse_catalog(text, "cat/voices.jsonl");
  ASSERT_TRUE(voices) << voices.error().to_string();
  const std::vector<CatalogVoice> want = {
      {"José", "v/jose.safetensors", "es-1", std::nullopt, std::nullopt},
      {"Ana", "ana.safetensors", std::nullopt, "es", "bright"},
      {"Bo", "b.safetensors", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*voices, want);
  // A file of blank lines only is an empty catalog, not an error.
  auto blank = parse_catalog("\n  \n\r\n", "voices.jsonl");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(VoiceCatalogParse, FirstBadLineFailsTheWholeFileNamingLineAndFault) {
  struct Case {
    std::string_view line, fault_starts;
  } cases[] = {
      {"{}", "missing field `name`"},
      {"{\"name\": \"a\"}", "missing field `filename`"},
      {"{\"name\": \"a\", \"filename\": \"f\", \"voice_id\": \"x\", \"voice_id\": null}", "duplicate field `voice_id`"},
      {"[\"a\", \"f\", null, null]", "invalid length 4, expected struct CatalogVoice with 5 elements"},
      {"[]", "invalid length 0, expected struct CatalogVoice with 5 elements"},
      {"[\"a\", \"f\", null, null, null, null]", "trailing characters"},
      {"42", "invalid type: integer `42`, expected struct CatalogVoice"},
      {"{\"name\": 1, \"filename\": \"f\"}", "invalid type: integer `1`, expected a string"},
      {"{\"name\": \"a\", \"filename\": \"f\"} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "{\"name\": \"ok\", \"filename\": \"ok.safetensors\"}\n\n" + std::string(c.line) + "\n";
    auto voices = parse_catalog(text, "cat/voices.jsonl");
    ASSERT_FALSE(voices);
    EXPECT_EQ(voices.error().kind(), Error::Kind::InvalidData);
    const std::string message = voices.error().to_string();
    EXPECT_TRUE(message.starts_with("cat/voices.jsonl:3: " + std::string(c.fault_starts))) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

TEST(VoiceCatalog, SourceIsAFolderAFileOrAHubReference) {
  TempDir dir;
  dir.write("voices.jsonl", "{\"name\": \"a\", \"filename\": \"a.safetensors\"}\n");
  auto in_folder = VoiceCatalog::create(dir.path().string());
  ASSERT_TRUE(in_folder);
  // A folder source gets voices.jsonl appended when create() runs.
  EXPECT_EQ(std::get<LocalSource>(in_folder->source()).file, dir / "voices.jsonl");
  ASSERT_TRUE(in_folder->voices());
  EXPECT_EQ(in_folder->voices()->size(), 1u);
  EXPECT_EQ(*in_folder->fetch(in_folder->voices()->front()), dir / "a.safetensors");

  // create() does not look at the file, so a missing one fails only when voices() is called.
  auto missing = VoiceCatalog::create((dir / "none.jsonl").string());
  ASSERT_TRUE(missing);  // nothing is read yet
  auto load = missing->voices();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(load.error().to_string(), "no voice catalog at " + (dir / "none.jsonl").string());

  // Voice files of a bare file name resolve against the working folder.
  auto bare = VoiceCatalog::create("voices.jsonl");
  ASSERT_TRUE(bare);
  // The default-constructed optional fields let a brace list of name and filename stand for a
  // CatalogVoice.
  EXPECT_EQ(*bare->fetch({"a", "x/a.safetensors"}), std::filesystem::path("x/a.safetensors"));

  // The file's text is not valid UTF-8, so the read fails as Io before any line is parsed.
  dir.write("latin1.jsonl", "{\"name\": \"Jos\xe9\", \"filename\": \"a\"}\n");
  auto not_utf8 = VoiceCatalog::create((dir / "latin1.jsonl").string());
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->voices().error().kind(), Error::Kind::Io);

  // The refusal text comes from download(), and voices(), find() and fetch() all return it
  // unchanged.
  auto hub = VoiceCatalog::create("hf://owner/voices@v2");
  ASSERT_TRUE(hub);
  const std::string refusal = "cannot download hf://owner/voices@v2: vtts was built without the `hub` feature";
  EXPECT_EQ(hub->voices().error().to_string(), refusal);
  EXPECT_EQ(hub->find("a").error().to_string(), refusal);
  EXPECT_EQ(hub->fetch({"a", "a.safetensors"}).error().to_string(), refusal);
  EXPECT_EQ(hub->voices().error().kind(), Error::Kind::Unsupported);

  // A hub reference without a name part is rejected by create() itself.
  auto malformed = VoiceCatalog::create("hf://owner");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), Error::Kind::InvalidArgument);
}

TEST(VoiceCatalog, FindMatchesFoldedNamesOrExactIdsEarliestLineFirst) {
  TempDir dir;
  dir.write("voices.jsonl",
            "{\"name\": \"Anabel\", \"filename\": \"anabel.safetensors\"}\n"
            "{\"name\": \"María\", \"filename\": \"m1.safetensors\", \"voice_id\": \"jose\"}\n"
            "{\"name\": \"José\", \"filename\": \"jose.safetensors\", \"voice_id\": \"ES-7\"}\n"
            "{\"name\": \"MARIA\", \"filename\": \"m2.safetensors\"}\n");
  auto catalog = VoiceCatalog::create(dir.path().string());
  ASSERT_TRUE(catalog);
  struct Case {
    std::string_view query;
    std::string_view want_file;  // empty: no voice
  } cases[] = {
      {"JOSÉ", "jose.safetensors"},  // ids match exactly: line 2's "jose" is not JOSÉ
      {"jose", "m1.safetensors"},    // the exact voice_id of an earlier line wins over a later name
      {"ES-7", "jose.safetensors"},  // voice_id, exactly
      {"es-7", ""},                  // ids are not folded
      {"maria", "m1.safetensors"},   // two names fold alike: the earlier line
      {"Ana", ""},                   // a prefix is no match
      {"anabel ", ""},               // nor is a name with a trailing space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = catalog->find(c.query);
    ASSERT_TRUE(found);
    if (c.want_file.empty()) {
      EXPECT_EQ(*found, nullptr);
    } else {
      ASSERT_NE(*found, nullptr);
      EXPECT_EQ((*found)->filename, c.want_file);
    }
  }
}

TEST(VoiceCatalog, FetchKeepsFilesInsideTheCatalogFolder) {
  TempDir dir;
  auto catalog = VoiceCatalog::create(dir.path().string());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(*catalog->fetch({"a", "sub/a.safetensors"}), dir / "sub/a.safetensors");
  // Absolute, parent-escaping, empty, drive-like, backslash and doubled-slash names are all
  // refused by fetch() with the same message shape.
  for (std::string_view bad : {"../a.safetensors", "/etc/passwd", "sub/../../a", "", "c:a", "a\\b", "sub//a"}) {
    SCOPED_TRACE(bad);
    auto fetched = catalog->fetch({"a", std::string(bad)});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind(), Error::Kind::InvalidData);
    EXPECT_EQ(fetched.error().to_string(),
              "voice 'a' names the file '" + std::string(bad) + "', which is not a path inside the catalog");
  }
}

TEST(VoiceCatalog, LoadsOnceButRetriesAFailedLoad) {
  TempDir dir;
  const auto file = dir.write("voices.jsonl", "{\"name\": \"a\", \"filename\": \"a.safetensors\"}\n{oops\n");
  auto catalog = VoiceCatalog::create(file.string());
  ASSERT_TRUE(catalog);
  auto bad = catalog->voices();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with(file.string() + ":2: ")) << bad.error().to_string();

  // Once the file is mended, the next call reads it again and succeeds.
  dir.write("voices.jsonl", "{\"name\": \"a\", \"filename\": \"a.safetensors\"}\n");
  auto mended = catalog->voices();
  ASSERT_TRUE(mended) << mended.error().to_string();
  EXPECT_EQ(mended->size(), 1u);

  // This edit is not seen: the same list comes back, at the same address.
  dir.write("voices.jsonl", "{\"name\": \"b\", \"filename\": \"b.safetensors\"}\n");
  auto later = catalog->voices();
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ(later->front().name, "a");
  EXPECT_EQ(later->data(), mended->data());
}

TEST(VoiceCatalog, ConcurrentFirstLoadsAgreeOnOneList) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"name\": \"v" + std::to_string(i) + "\", \"filename\": \"v.safetensors\"}\n";
  dir.write("voices.jsonl", text);
  auto catalog = VoiceCatalog::create(dir.path().string());
  ASSERT_TRUE(catalog);
  // Each thread records the data pointer it got. All eight must match, so threads that lose the
  // publishing race still return the winner's list.
  std::vector<const CatalogVoice*> seen(8, nullptr);
  {
    // The jthreads join when this block closes, so seen is complete before it is checked.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        auto list = catalog->voices();
        if (list) seen[t] = list->data();
      });
    }
  }
  for (const CatalogVoice* p : seen) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, seen.front());
  }
}

// ---- registering on demand ----

// A voice embedding file at `path` (1, 2, 256), as the tiny model takes.
void write_voice(const std::filesystem::path& path) {
  tensor::SafetensorsWriter w;
  ASSERT_TRUE(w.add("emb", tensor::Tensor::from_span(vtts::testing::voice_values(2), {1, 2, 256}).value()));
  // Parent folders are created first, so callers can write into new subfolders such as cat/ or
  // registered/.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(w.write(path));
}

// Each name gets its own file under registered/, so later assertions start from exactly these
// voices.
synth::Synth synth_with(std::initializer_list<std::string_view> names, const TempDir& dir) {
  synth::Synth s(vtts::testing::test_synth());
  for (std::string_view n : names) {
    const auto file = dir / "registered" / (std::string(n) + ".safetensors");
    write_voice(file);
    EXPECT_TRUE(s->add_voice_file(n, file));
  }
  return s;
}

TEST(VoiceCatalogRegister, PrefersRegisteredVoicesThenAddsCatalogOnes) {
  TempDir dir;
  synth::Synth s = synth_with({"Ana", "José"}, dir);
  // Ana's and Bad's files point outside the folder, Gone's file is never written, and only Zoë's
  // file exists. Each of these drives a different branch of register_voice.
  dir.write("cat/voices.jsonl",
            "{\"name\": \"Zoë\", \"filename\": \"zoe.safetensors\"}\n"
            "{\"name\": \"Ana\", \"filename\": \"../outside\", \"voice_id\": \"es-ana\"}\n"
            "{\"name\": \"Bad\", \"filename\": \"../outside.safetensors\"}\n"
            "{\"name\": \"Gone\", \"filename\": \"gone.safetensors\"}\n");
  write_voice(dir / "cat/zoe.safetensors");
  auto catalog = VoiceCatalog::create((dir / "cat").string());
  // This catalog folder does not exist, so any read of it would fail. Answers from it show that
  // registered names are checked first.
  auto missing = VoiceCatalog::create((dir / "none").string());
  ASSERT_TRUE(catalog && missing);

  // Registered names answer before any catalog is read.
  EXPECT_EQ(*missing->register_voice(s, "José"), "José");
  EXPECT_EQ(*missing->register_voice(s, "JOSE"), "José");
  // A catalog voice whose name is registered: its (bad) file is never opened.
  EXPECT_EQ(*catalog->register_voice(s, "es-ana"), "Ana");
  // Not in the catalog: the name comes back and nothing is added.
  EXPECT_EQ(*catalog->register_voice(s, "Nobody"), "Nobody");
  // None of the lookups above registered anything.
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"Ana", "José"}));

  auto bad = catalog->register_voice(s, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "voice 'Bad' names the file '../outside.safetensors', which is not a path inside the catalog");
  auto gone = catalog->register_voice(s, "gone");
  ASSERT_FALSE(gone);
  // Gone's file was never written, so add_voice_file fails and s keeps its two voices.
  EXPECT_EQ(gone.error().kind(), Error::Kind::Io);  // add_voice_file's own error, unchanged
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"Ana", "José"}));

  // "ZOE" folds to "zoe", as "Zoë" does. What gets registered is the catalog's name, not the
  // query.
  auto zoe = catalog->register_voice(s, "ZOE");
  ASSERT_TRUE(zoe) << zoe.error().to_string();
  EXPECT_EQ(*zoe, "Zoë");
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"Ana", "José", "Zoë"}));
}

TEST(VoiceCatalogRegister, AnUnreadableCatalogIsNamedWithTheRegisteredVoices) {
  TempDir dir;
  const std::string missing_file = (dir / "none.jsonl").string();
  auto missing = VoiceCatalog::create(missing_file);
  auto hub = VoiceCatalog::create("hf://owner/voices");
  ASSERT_TRUE(missing && hub);

  synth::Synth empty(vtts::testing::test_synth());
  // With no registered voices the list in the message is empty, which leaves "has ," in the text.
  EXPECT_EQ(missing->register_voice(empty, "x").error().to_string(),
            "no voice 'x': the model has , and the voice catalog could not be read: no voice catalog at " +
                missing_file);

  // Registered as b then a, yet the message lists "a, b", the order that synth->voices() returns.
  synth::Synth two = synth_with({"b", "a"}, dir);
  auto r = hub->register_voice(two, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(r.error().to_string(),
            "no voice 'x': the model has a, b, and the voice catalog could not be read: cannot download "
            "hf://owner/voices: vtts was built without the `hub` feature");
  // A registered name that folds alike answers without the hub catalog being read.
  EXPECT_EQ(*hub->register_voice(two, "A"), "a");
}

}  // namespace
}  // namespace vtts::voice_catalog
