#pragma once
// What the settings window shows that follows from the model alone: which
// controls are enabled and how a catalogue locale is labelled. Kept apart from
// the widgets so it is tested without a display.
#include <string>
#include <string_view>

namespace velmur_app {

class AppModel;

struct EnabledControls {
  bool language = true;
  bool voice = true;
  bool testText = true;
  bool testVoice = false;  // voices ready and a text to speak
  bool stop = false;       // a test utterance is speaking
  bool refreshVoices = false;  // voices ready
  bool openManual = true;
  bool updateFrequency = true;
  bool checkNow = true;  // no update check running
};

EnabledControls enabledControls(const AppModel& model, bool updaterBusy);

// "characters" and "en" are the English character voices; any other locale
// is named in the user's language (ICU, from LANG/LC_*), or shown as it is
// when it has no name.
std::string languageLabel(std::string_view locale);

}  // namespace velmur_app
