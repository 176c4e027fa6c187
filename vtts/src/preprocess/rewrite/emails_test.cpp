/*
 * Table tests for the e-mail pass, run through check_pass. Each case gives a language, a word and
 * the expected reading, or nullopt for a word the pass leaves alone.
 */
#include "preprocess/rewrite/emails.hpp"

#include <gtest/gtest.h>

#include "testing/pass_cases.hpp"

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

using Case = vtts::testing::PassCase;

// Runs every case of a table against emails.
void check(std::span<const Case> cases) { vtts::testing::check_pass(rw::emails::emails, cases); }

// Covers each local separator and hyphens in domain labels. It also covers trailing suffix
// characters kept as written and upper case kept. A last label such as xyzzy is read as a word,
// while io, uk or fr are spelled out. The separator words of all five languages are checked too.
TEST(Emails, ReadsAddresses) {
  const Case cases[] = {
      {Lang::En, "john.smith@example.co.uk.", "john dot smith at example dot co dot U-K."},
      {Lang::En, "first_last+tag@my-site.org", "first underscore last plus tag at my dash site dot org"},
      {Lang::En, "a@b.com", "a at b dot com"},
      {Lang::En, "a..b@x.org", "a dot dot b at x dot org"},
      {Lang::En, "-a@x.org", "dash a at x dot org"},
      {Lang::En, "a@b.c-d.xyzzy", "a at b dot c dash d dot xyzzy"},  // the last label is not looked up
      {Lang::En, "a@x.com.,", "a at x dot com.,"},
      {Lang::En, "a@x.com?!\u2026", "a at x dot com?!\u2026"},
      {Lang::En, "A1@X2.IO", "A1 at X2 dot I-O"},
      {Lang::Fr, "jean.dupont@exemple.fr", "jean point dupont arobaze exemple point F-R"},
      {Lang::Fr, "first_last+tag@my-site.org",
       "first underscore last plus tag arobaze my tiret site point org"},
      {Lang::De, "max_muster-mann@firma.de",
       "max Unterstrich muster Bindestrich mann \u00e4t firma Punkt D-E"},
      {Lang::Es, "ana_b@empresa.es", "ana guion bajo b arroba empresa punto E-S"},
      {Lang::Pt, "ana-b@empresa.pt", "ana hifen b arroba empresa ponto P-T"},
  };
  check(cases);
}

// The refusals: empty or non-ASCII local part, a forbidden local character, fewer than two labels,
// and empty labels. Trailing text that is not suffix characters, a second '@' and a non-ASCII
// domain are refused as well.
TEST(Emails, LeavesOtherWordsToLaterPasses) {
  const Case cases[] = {
      {Lang::En, "", std::nullopt},
      {Lang::En, "plain", std::nullopt},
      {Lang::En, "@x.com", std::nullopt},          // empty local part
      {Lang::En, "j\u00f6rg@x.com", std::nullopt},  // local part outside ASCII
      {Lang::En, "a!b@x.com", std::nullopt},
      {Lang::En, "a@com", std::nullopt},            // one label
      {Lang::En, "a@", std::nullopt},
      {Lang::En, "a@.com", std::nullopt},
      {Lang::En, "a@x..com", std::nullopt},
      {Lang::En, "a@x.com)", std::nullopt},         // not suffix characters
      {Lang::En, "a@x.com/path", std::nullopt},
      {Lang::En, "a@b@x.com", std::nullopt},
      {Lang::En, "a@m\u00fcnchen.de", std::nullopt},  // e-mail domains are ASCII here
  };
  check(cases);
}

}  // namespace
