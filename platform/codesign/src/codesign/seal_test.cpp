/*
 * Exercises sealing, checking, tickets and requirements on bundles that FakeApp builds in a
 * temporary folder, signed by a key pair made at run time. Each test passes that pair's public key
 * to the checks in place of the anchor key. A freshly sealed bundle must verify deep, report its
 * identity and carry a valid ticket. Any one tampering must fail the deep check, and a ticket
 * copied from another seal must be refused. Requirement text must parse only in the accepted form.
 */
#include "codesign/seal.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "codesign/testing/fake_app.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using codesign::testing::FakeApp;
using codesign::testing::KeyPair;
using codesign::testing::write_file;

class SealTest : public ::testing::Test {
 protected:
  velmur::testing::TempDir temp_{"seal-test"};
  // Initialized from temp_, so temp_ has to stay declared above it: members are built in
  // declaration order.
  const fs::path root_ = temp_.path();
  // A fresh pair per test, so no test's seals verify under another test's key.
  KeyPair key_;
};

TEST_F(SealTest, SealedBundleVerifiesDeepWithItsIdentityAndTicket) {
  auto app = FakeApp{}.make(root_, key_);
  auto id = codesign::verify_seal(app, key_.public_key, true);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->identifier, "com.tarvo.velmurmac");
  EXPECT_EQ(id->team, "VELMURTEAM");
  // The extension verifies alone with the same key because seal_bundle seals nested bundles with
  // the key it is given.
  EXPECT_TRUE(codesign::verify_seal(app / "Contents/PlugIns/Velmur Speech Provider.appex", key_.public_key, false));
  EXPECT_TRUE(codesign::verify_ticket(app, key_.public_key));
}

TEST_F(SealTest, AnyChangeBreaksTheSeal) {
  const std::string appex = "Contents/PlugIns/Velmur Speech Provider.appex";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tamper;
    bool deep_only = false;
  };
  std::vector<Case> cases{
      {"file modified", [](auto& a) { write_file(a / "Contents/Resources/voices.json", "[]\n"); }},
      {"file added", [](auto& a) { write_file(a / "Contents/Resources/extra", ""); }},
      {"file removed", [](auto& a) { fs::remove(a / "Contents/Resources/voices.json"); }},
      {"executable bit", [](auto& a) { ::chmod((a / "Contents/Resources/voices.json").c_str(), 0755); }},
      {"symbolic link", [](auto& a) { fs::create_symlink("/etc/passwd", a / "Contents/Resources/link"); }},
      {"seal edited", [](auto& a) {
         write_file(a / "Contents/_CodeSignature/CodeResources", "velmur-seal 1\nidentifier x\nteam y\n");
       }},
      {"seal removed", [](auto& a) { fs::remove(a / "Contents/_CodeSignature/CodeSignature"); }},
      {"file beside the seal", [](auto& a) { write_file(a / "Contents/_CodeSignature/Extra", ""); }},
      // Re-sealing the extension alone changes files the outer seal covers.
      {"nested bundle resealed by another key", [&](auto& a) {
         KeyPair other;
         ASSERT_TRUE(codesign::seal_bundle(a / appex, {"com.tarvo.velmurmac.speechprovider", "VELMURTEAM"},
                                           other.secret_key, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a newly built bundle, so one case's change never leaks into the next.
    fs::remove_all(root_ / "app");
    auto app = FakeApp{}.make(root_ / "app", key_);
    c.tamper(app);
    // Deep, so that changes inside the extension are reached as well.
    EXPECT_FALSE(codesign::verify_seal(app, key_.public_key, true));
  }

  KeyPair other;
  fs::remove_all(root_ / "app");
  // Every file matches this seal, so only the signature check can reject it, and the ticket is
  // refused for the same reason.
  auto app = FakeApp{}.make(root_ / "app", other);
  EXPECT_FALSE(codesign::verify_seal(app, key_.public_key, true)) << "signed by another key";
  EXPECT_FALSE(codesign::verify_ticket(app, key_.public_key));
}

TEST_F(SealTest, TicketApprovesOnlyTheSealItWasMadeFor) {
  FakeApp unstapled;
  unstapled.staple = false;
  auto app = unstapled.make(root_ / "a", key_);
  EXPECT_TRUE(codesign::verify_seal(app, key_.public_key, true));
  EXPECT_FALSE(codesign::verify_ticket(app, key_.public_key));

  FakeApp newer;
  newer.version = "3.0";
  auto stapled = newer.make(root_ / "b", key_);
  // The 3.0 bundle's Info.plist differs, so its CodeResources, and the hash its ticket signs,
  // differ from this bundle's.
  fs::copy_file(stapled / "Contents/_CodeSignature/Ticket", app / "Contents/_CodeSignature/Ticket");
  EXPECT_FALSE(codesign::verify_ticket(app, key_.public_key)) << "a ticket of another seal";
}

TEST(Requirement, ParsesTheApplicationsRequirementAndRefusesOthers) {
  auto req = codesign::parse_requirement(
      R"(anchor apple generic and certificate leaf[subject.OU] = "VELMURTEAM" and identifier "com.tarvo.velmurmac")");
  ASSERT_TRUE(req) << req.error();
  EXPECT_TRUE(codesign::satisfies({"com.tarvo.velmurmac", "VELMURTEAM"}, *req));
  EXPECT_FALSE(codesign::satisfies({"com.tarvo.velmurmac", "OTHERTEAM"}, *req));
  EXPECT_FALSE(codesign::satisfies({"com.other", "VELMURTEAM"}, *req));
  // In turn: the "generic" word missing, an unquoted identifier, "or" between clauses, a repeated
  // clause, and empty text.
  for (std::string_view bad : {"anchor apple", "identifier com.x", "identifier \"a\" or identifier \"b\"",
                               "identifier \"a\" and identifier \"b\"", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(codesign::parse_requirement(bad));
  }
}

}  // namespace
