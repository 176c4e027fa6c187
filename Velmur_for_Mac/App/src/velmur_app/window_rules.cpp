/*
 * Decides from the application model which settings controls are enabled, and turns a catalogue
 * locale code into a label in the user's language through ICU. When ICU cannot parse or name a
 * code, the code itself is shown.
 */
#include "velmur_app/window_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "velmur_app/app_model.hpp"

namespace velmur_app {

EnabledControls enabledControls(const AppModel& model, bool updaterBusy) {
  EnabledControls e;
  e.testVoice = model.ready() && !model.text().empty();
  e.stop = model.speaking();
  e.refreshVoices = model.ready();
  e.checkNow = !updaterBusy;
  return e;
}

std::string languageLabel(std::string_view locale) {
  if (locale == "characters" || locale == "en") return "English Character Voices";
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale parsed = icu::Locale::forLanguageTag(icu::StringPiece(locale.data(), int32_t(locale.size())), status);
  // A tag ICU rejects, or one without a language part, is shown exactly as given.
  if (U_FAILURE(status) || parsed.isBogus() || *parsed.getLanguage() == '\0') return std::string(locale);
  // ICU falls back to the code itself for a language it cannot name.
  icu::UnicodeString language;
  parsed.getDisplayLanguage(icu::Locale::getDefault(), language);
  std::string languageText;
  language.toUTF8String(languageText);
  // In that case the whole tag, region included, is returned unchanged, so no display name is
  // built around a language ICU cannot name.
  if (languageText == parsed.getLanguage()) return std::string(locale);
  icu::UnicodeString name;
  parsed.getDisplayName(icu::Locale::getDefault(), name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

}  // namespace velmur_app
