/*
 * Checks that only string values directly in the top dictionary are kept, with entities decoded,
 * and that malformed or rootless documents yield nothing.
 */
#include "bundle/bundle.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlistStrings, KeepsTopLevelTextValuesOnly) {
  auto strings = bundle::parse_plist_strings(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.tarvo.velmurmac</string>
  <key>CFBundleShortVersionString</key><string>1.2 &amp; more</string>
  <key>Count</key><integer>3</integer>
  <key>Nested</key><dict><key>CFBundleExecutable</key><string>inner</string></dict>
  <key>Flag</key><true/>
  <key>Empty</key><string></string>
</dict></plist>)");
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->at("CFBundleIdentifier"), "com.tarvo.velmurmac");
  EXPECT_EQ(strings->at("CFBundleShortVersionString"), "1.2 & more");
  // An empty string element still yields an empty value.
  EXPECT_EQ(strings->at("Empty"), "");
  EXPECT_FALSE(strings->contains("Count"));
  // This key appears only inside the nested dictionary.
  EXPECT_FALSE(strings->contains("CFBundleExecutable"));
  EXPECT_FALSE(strings->contains("Flag"));

  // Empty text and an unclosed document are not well-formed; the last two lack a dict directly
  // under a plist root.
  for (std::string_view bad : {"", "<plist><dict>", "<plist><array/></plist>", "<dict><key>a</key><string>b</string></dict>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bundle::parse_plist_strings(bad));
  }
}

}  // namespace
