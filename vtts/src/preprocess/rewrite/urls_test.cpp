/*
 * Tests the web-address pass and its `speak` helper. `check` runs each case through `urls` with
 * `check_pass`, where a nullopt expectation means the word is declined. ReadsAddresses covers
 * schemes, www, letter case, digits, hyphens, trailing punctuation, an xn-- top-level domain and
 * the words of each language. The second test lists words the pass must decline. The `speak` test
 * seeds the output with an entry to show that `speak` only appends.
 */
#include "preprocess/rewrite/urls.hpp"

#include <gtest/gtest.h>

#include "testing/pass_cases.hpp"

#include <vector>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

using Case = vtts::testing::PassCase;

// Hands `urls` itself to the shared `check_pass` helper; each case gives a language, an input word
// and the expected rewrite or nullopt.
void check(std::span<const Case> cases) { vtts::testing::check_pass(rw::urls::urls, cases); }

// Two-letter labels such as co, de, fr and pt come out spelled letter by letter, while longer ones
// such as com, org and world stay words; a trailing comma or full stop after an address is kept as
// a suffix.
TEST(Urls, ReadsAddresses) {
  const Case cases[] = {
      {Lang::En, "www.example.com", "W-W-W dot example dot com"},
      {Lang::En, "https://www.example.com/path.",
       "H-T-T-P-S colon slash slash W-W-W dot example dot com slash path."},
      {Lang::En, "http://a.co", "H-T-T-P colon slash slash a dot C-O"},
      {Lang::En, "a.co", "a dot C-O"},
      {Lang::En, "web2day.com", "web 2 day dot com"},
      {Lang::En, "my-site.org", "M-Y dash site dot org"},
      {Lang::En, "hello.world", "hello dot world"},
      {Lang::En, "Hello.WORLD", "Hello dot WORLD"},
      {Lang::En, "www.Hello.World", "W-W-W dot Hello dot World"},  // www allows a mixed-case label
      {Lang::En, "WwW.Hello.World", "WwW dot Hello dot World"},    // spell_short knows www and WWW only
      {Lang::En, "https://Hello.World", "H-T-T-P-S colon slash slash Hello dot World"},
      {Lang::En, "example.com/a-b/c", "example dot com slash a dash b slash c"},
      {Lang::En, "example.com/v2/", "example dot com slash v 2 slash"},
      {Lang::En, "example.com,", "example dot com,"},
      {Lang::En, "example.com.", "example dot com."},
      {Lang::En, "m\u00fcnchen.de", "m\u00fcnchen dot D-E"},
      {Lang::En, "example.xn--p1ai", "example dot X-N dash dash p 1 A-I"},
      {Lang::Fr, "www.exemple.fr/page", "W-W-W point exemple point F-R slash page"},
      {Lang::De, "www.beispiel.de", "W-W-W Punkt beispiel Punkt D-E"},
      {Lang::De, "http://a-b.de", "H-T-T-P Doppelpunkt Slash Slash a Bindestrich b Punkt D-E"},
      {Lang::Es, "web.es", "web punto E-S"},
      {Lang::Pt, "uma-web.pt", "uma hifen web ponto P-T"},
  };
  check(cases);
}

// Each case expects nullopt, so these words reach the later passes unchanged; "Hello.World" is
// declined here but read in ReadsAddresses once www or a scheme comes before it.
TEST(Urls, LeavesOtherWordsToLaterPasses) {
  const Case cases[] = {
      {Lang::En, "", std::nullopt},
      {Lang::En, "com", std::nullopt},
      {Lang::En, "https://", std::nullopt},
      {Lang::En, "http://", std::nullopt},
      {Lang::En, "https:///a.com", std::nullopt},
      {Lang::En, "HTTP://example.com", std::nullopt},   // the scheme is lower case only
      {Lang::En, "example.com/file.txt", std::nullopt},  // tail .txt
      {Lang::En, "example.com?q=1", std::nullopt},
      {Lang::En, "example.com:8080", std::nullopt},
      {Lang::En, "e.g.", std::nullopt},
      {Lang::En, "J.SMITH", std::nullopt},
      {Lang::En, "Hello.World", std::nullopt},           // mixed-case label, no scheme, no www
      {Lang::En, "example.Com", std::nullopt},
      {Lang::En, "3.14", std::nullopt},
      {Lang::En, "example.\u0440\u0444", std::nullopt},  // not the xn-- form
      {Lang::En, "example.\u0131o", std::nullopt},       // upper-cases to IO
      {Lang::En, "example.com)", std::nullopt},
      {Lang::En, ".com", std::nullopt},
  };
  check(cases);
}

// Digits split even from each other ("12" gives 1 and 2), and the empty piece adds nothing.
TEST(UrlsSpeak, SplitsAtHyphensSlashesAndDigits) {
  struct SpeakCase {
    std::string_view piece;
    std::vector<std::string> want;
  } cases[] = {
      {"web2day", {"web", "2", "day"}},
      {"a-b/c", {"a", "dash", "b", "slash", "c"}},
      {"12", {"1", "2"}},
      {"uk", {"U-K"}},
      {"www", {"W-W-W"}},
      {"/", {"slash"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    // Seeding with "before" proves that `speak` appends after existing parts rather than replacing
    // them.
    std::vector<std::string> parts{"before"};
    rw::urls::speak(c.piece, Lang::En, parts);
    std::vector<std::string> want{"before"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(parts, want);
  }
}

}  // namespace
