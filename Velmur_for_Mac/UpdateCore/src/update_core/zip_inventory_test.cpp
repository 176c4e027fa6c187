/*
 * Exercises ZipInventory::validate on archives built by the test ZIP builder and written to a
 * temporary update.zip by the fixture's check. minimal_app_entries gives the smallest accepted
 * tree; the tests change one entry or one layout field at a time and expect every refusal to carry
 * the single layout message. Separate tests pin the inclusive limits, and show that an oversized
 * file is refused while a missing one fails as a system error.
 */
#include "update_core/zip_inventory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update_core/crypto.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_testing/zip_builder.hpp"

namespace update_core {
namespace {

using velmur::testing::build_zip;
using velmur::testing::ZipEntry;
using velmur::testing::ZipLayout;

// The smallest archive the inspection accepts: the application's and the
// provider's Info.plist, with their folders.
std::vector<ZipEntry> minimal_app_entries() {
  // Folder entries carry no data and a directory file mode in the upper half of their external
  // attributes.
  auto dir = [](std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    e.external_attributes = (040755u << 16) | 0x10;
    return e;
  };
  auto file = [](std::string name, std::string data) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
  };
  // These five entries hold both paths validate requires, so dropping either Info.plist is a
  // refusal case below.
  return {
      dir("Velmur for Mac.app/"),
      dir("Velmur for Mac.app/Contents/"),
      file("Velmur for Mac.app/Contents/Info.plist", "<plist/>"),
      dir("Velmur for Mac.app/Contents/PlugIns/Velmur Speech Provider.appex/"),
      file("Velmur for Mac.app/Contents/PlugIns/Velmur Speech Provider.appex/Contents/Info.plist", "<plist/>"),
  };
}

constexpr std::string_view kLayout = "The update archive has an unsafe or unexpected layout.";

class ZipInventoryTest : public ::testing::Test {
 protected:

  // Truncates and rewrites the same file on every call, so no case sees a previous archive's
  // bytes.
  Result<void> check(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    return ZipInventory::validate(path_);
  }
  velmur::testing::TempDir temp_{"zip-inventory"};
  const std::filesystem::path path_ = temp_ / "update.zip";
};

// Data defaults to one byte.
ZipEntry file(std::string name, std::string data = "x") {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// 65535 is the largest length a 16-bit field allows, which puts the end record exactly at the
// start of validate's 65557-byte window.
TEST_F(ZipInventoryTest, AcceptsAGoodArchiveAndTheLongestComment) {
  EXPECT_TRUE(check(build_zip(minimal_app_entries())));
  ZipLayout layout;
  layout.comment = std::string(65535, 'c');
  EXPECT_TRUE(check(build_zip(minimal_app_entries(), layout)));
  // Deflated entries and data descriptors (flag bit 3) pass when both headers agree.
  auto entries = minimal_app_entries();
  entries.push_back(file("Velmur for Mac.app/Contents/Resources/a"));
  entries.back().method = 8;
  entries.back().flags = 8;
  EXPECT_TRUE(check(build_zip(entries)));
}

// One crafted archive per rule; each must be refused with the layout message.
TEST_F(ZipInventoryTest, RefusesEveryUnsafeOrUnexpectedLayout) {
  const std::string p = "Velmur for Mac.app/";
  struct Case {
    std::string name;
    std::function<std::string()> make;
  };
  // Returns a generator that edits a fresh copy of the minimal entries, so each case starts from
  // an accepted archive and changes one thing.
  auto with = [](std::function<void(std::vector<ZipEntry>&)> change, ZipLayout layout = {}) {
    return [change, layout] {
      auto entries = minimal_app_entries();
      change(entries);
      return build_zip(entries, layout);
    };
  };
  auto add = [&](ZipEntry e) { return with([e](auto& v) { v.push_back(e); }); };
  // Keeps the minimal entries and alters only the builder's end-record or placement fields.
  auto layout = [](std::function<void(ZipLayout&)> change) {
    ZipLayout l;
    change(l);
    return [l] { return build_zip(minimal_app_entries(), l); };
  };
  // Adds one extra file under Contents/Resources after editing it, so the required entries stay
  // intact.
  auto entry_with = [&](std::function<void(ZipEntry&)> change) {
    ZipEntry e = file(p + "Contents/Resources/x");
    change(e);
    return add(e);
  };
  std::vector<Case> cases{
      {"21 bytes", [] { return std::string(21, '\0'); }},
      {"no end record", [] { return std::string(100, 'z'); }},
      {"comment length one more", layout([](auto& l) { l.comment = "abc"; l.comment_length = 4; })},
      {"comment length one less", layout([](auto& l) { l.comment = "abc"; l.comment_length = 2; })},
      {"trailing bytes", layout([](auto& l) { l.after_end = "x"; })},
      {"ZIP64 locator before the end record",
       layout([](auto& l) { l.between_directory_and_end = std::string("PK\x06\x07", 4) + std::string(16, '\0'); })},
      {"another disk", layout([](auto& l) { l.this_disk = 1; })},
      {"directory on another disk", layout([](auto& l) { l.directory_disk = 1; })},
      {"disk and total counts differ", layout([](auto& l) { l.entries_on_disk = 4; })},
      {"entry count larger than the directory", layout([](auto& l) { l.entries_on_disk = l.entries_total = 6; })},
      {"entry count smaller than the directory", layout([](auto& l) { l.entries_on_disk = l.entries_total = 4; })},
      {"encrypted", entry_with([](auto& e) { e.flags = 1; })},
      {"method 12", entry_with([](auto& e) { e.method = 12; })},
      {"symbolic-link mode", entry_with([](auto& e) { e.external_attributes = 0120777u << 16; })},
      {"dot-dot piece", add(file(p + "Contents/../../evil"))},
      {"dot piece", add(file(p + "./Contents/x"))},
      {"backslash", add(file(p + "Contents\\x"))},
      {"NUL", add(file(p + std::string("Contents/a\0b", 12)))},
      {"not UTF-8", add(file(p + "Contents/\xff"))},
      {"outside the prefix", add(file("Other.app/x"))},
      {"prefix in another case", add(file("velmur for Mac.app/Contents/x"))},
      {"leading slash", add(file("/" + p + "x"))},
      {"duplicate in another case", add(file(p + "contents/info.plist"))},
      {"duplicate by composition",
       with([&](auto& v) {
         // The two names differ as bytes but are the same text in composed and decomposed form;
         // NFC makes them equal, so the second is a duplicate.
         v.push_back(file(p + "Contents/caf\xc3\xa9"));
         v.push_back(file(p + "Contents/cafe\xcc\x81"));
       })},
      {"duplicate with a trailing slash", add(file(p + "Contents/Info.plist/"))},
      {"local name differs", entry_with([](auto& e) { e.local_name = "Velmur for Mac.app/Contents/Resources/y"; })},
      {"local flags differ in bit 3", entry_with([](auto& e) { e.local_flags = 8; })},
      {"local method differs", entry_with([](auto& e) { e.local_method = 8; })},
      {"no provider Info.plist", with([](auto& v) { v.pop_back(); })},
      {"no application Info.plist", with([](auto& v) { v.erase(v.begin() + 2); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kLayout);
  }
}

TEST_F(ZipInventoryTest, LimitsOnEntriesDirectoryAndSizesAreInclusive) {
  const std::string p = "Velmur for Mac.app/";
  auto entries_of = [&](int n) {
    auto v = minimal_app_entries();
    // Pads with empty files up to n entries; the minimal tree holds 5, so entries_of(1024) adds
    // 1019.
    for (int i = static_cast<int>(v.size()); i < n; ++i) v.push_back(file(fmt::format("{}f{}", p, i), ""));
    return v;
  };
  // 1024 is the inclusive maximum; one entry more is refused.
  EXPECT_TRUE(check(build_zip(entries_of(1024))));
  EXPECT_FALSE(check(build_zip(entries_of(1025))));

  // Pad the central directory with entry comments to exactly the limit, then one more.
  auto padded = [&](std::size_t dir_bytes) {
    auto v = minimal_app_entries();
    std::size_t have = 0;
    for (auto& e : v) have += 46 + e.name.size();
    // Each padding entry adds 46 fixed bytes, its name and a comment of at most 65535 bytes until
    // the running total reaches dir_bytes; the ASSERT_EQs below confirm the built directory has
    // exactly that size.
    for (int i = 0; have < dir_bytes; ++i) {
      auto e = file(fmt::format("{}p{:03}", p, i), "");
      std::size_t base = 46 + e.name.size();
      std::size_t comment = std::min<std::size_t>(65535, dir_bytes - have - base);
      // If what would be left after this entry is too small for another entry's fixed part and
      // name, the comment shrinks by 100 bytes so one more entry can take up the rest.
      if (dir_bytes - have - base - comment != 0 && dir_bytes - have - base - comment < 46 + e.name.size()) {
        comment -= 100;  // leave room for one more entry
      }
      e.central_comment.assign(comment, 'c');
      have += base + comment;
      v.push_back(e);
    }
    return v;
  };
  // Reads the directory size at offset 12 of the end record, taken as the last 22 bytes, which
  // holds because these archives carry no comment.
  auto directory_size = [](const std::string& zip) {
    auto at = reinterpret_cast<const unsigned char*>(zip.data()) + zip.size() - 22 + 12;
    return at[0] | (at[1] << 8) | (at[2] << 16) | (at[3] << 24);
  };
  auto at_limit = build_zip(padded(2097152)), over = build_zip(padded(2097153));
  ASSERT_EQ(directory_size(at_limit), 2097152);
  ASSERT_EQ(directory_size(over), 2097153);
  EXPECT_TRUE(check(at_limit));
  EXPECT_FALSE(check(over));

  auto sized = [&](std::uint32_t last) {
    auto v = minimal_app_entries();  // 16 bytes of data
    auto a = file(p + "a", ""), b = file(p + "b", "");
    a.uncompressed_size = 0x20000000u;
    b.uncompressed_size = last;
    v.push_back(a);
    v.push_back(b);
    return build_zip(v);
  };
  // 16 + 0x20000000 + (0x20000000 - 16) = 1073741824, exactly the cap, which passes; one byte more
  // in the last entry makes 1073741825, which is refused.
  EXPECT_TRUE(check(sized(0x20000000u - 16)));
  EXPECT_FALSE(check(sized(0x20000000u - 15)));
}

TEST_F(ZipInventoryTest, ArchiveSizeIsCheckedBeforeAnythingIsRead) {
  // A sparse file one byte over 1 GiB costs nothing on disk.
  {
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // One byte past the 1073741824 archive limit; the refusal carries the layout message rather
    // than a read error.
    ASSERT_EQ(::ftruncate(fd, 1073741825), 0);
    ::close(fd);
  }
  auto r = ZipInventory::validate(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kLayout);

  // Opening a missing path fails inside File, which reports it as a system failure, not a layout
  // one.
  auto missing = ZipInventory::validate(path_.string() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateFailure::Kind::system);
}

}  // namespace
}  // namespace update_core
