#pragma once
// The settings window: one form bound to the application model, the update
// service and the "updateFrequency" user default. It keeps no state of its
// own: every change of the model or the service re-reads them.
#include <filesystem>
#include <string>

#include <QWidget>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace update_core {
class UpdateService;
}

namespace velmur_app {
class AppModel;
}

namespace velmur_window {

class QtUpdateUi;

struct SettingsWindowOptions {
  std::string shortVersion;             // the bundle's short version text; may be empty
  std::filesystem::path defaultsDir;    // the user-defaults folder; empty for the standard one
};

class SettingsWindow final : public QWidget {
 public:
  static constexpr int kMinimumWidth = 540;
  static constexpr int kIdealWidth = 600;
  static constexpr int kMinimumHeight = 340;
  // The status area holds this many lines whatever it says (the longest
  // status, a service that cannot be reached with its reason and cure, takes
  // them at the ideal width), so the rows around it keep their place.
  static constexpr int kStatusLines = 5;

  // Subscribes to the model's and the service's changes; both outlive the window.
  SettingsWindow(velmur_app::AppModel& model, update_core::UpdateService& updater, QtUpdateUi& updateUi,
                 SettingsWindowOptions options = {});
  ~SettingsWindow() override;

  // Re-reads every field into the form.
  void refresh();

 protected:
  // Each time the window is shown: the update service's start (a check when
  // one is due, and its timer).
  void showEvent(QShowEvent* event) override;

 private:
  void refreshLanguages();
  void refreshVoices();
  std::string updateFrequency() const;
  void setUpdateFrequency(const std::string& raw);
  void fitTextHeight();
  // The least height: kMinimumHeight, or more when the form's rows need it.
  void fitMinimumHeight();

  velmur_app::AppModel& model_;
  update_core::UpdateService& updater_;
  QtUpdateUi& updateUi_;
  SettingsWindowOptions options_;
  bool refreshing_ = false;  // form updates from the model are not user edits

  QComboBox* language_ = nullptr;
  QComboBox* voice_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QPushButton* testVoice_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* refreshVoices_ = nullptr;
  QPushButton* openManual_ = nullptr;
  QLabel* status_ = nullptr;
  QComboBox* frequency_ = nullptr;
  QPushButton* checkNow_ = nullptr;
  QLabel* updateStatus_ = nullptr;
};

}  // namespace velmur_window
