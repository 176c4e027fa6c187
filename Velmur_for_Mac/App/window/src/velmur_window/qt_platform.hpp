#pragma once
// The application's main thread and alerts, quitting and timers on Qt: the
// main actor the application model runs on and the UpdateUi the update
// service calls.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>

#include "update_core/update_service.hpp"
#include "velmur_app/main_actor.hpp"

class QMessageBox;
class QWidget;

namespace velmur_window {

// Posts jobs to the Qt event loop of the thread that made it (the main one).
// Jobs still queued when it is destroyed are dropped.
class QtMainActor final : public velmur_app::MainActor {
 public:
  QtMainActor();
  ~QtMainActor() override;
  void post(std::move_only_function<void()> job) override;

 private:
  std::unique_ptr<QObject> context_;
};

// The update service's alert as a message box over parent, its buttons in
// order and the first the default. An alert with one button reports a
// failure: a warning icon; one that offers a choice, an information icon.
std::unique_ptr<QMessageBox> makeAlertBox(QWidget* parent, const std::string& message, const std::string& informative,
                                          const std::vector<std::string>& buttons);

class QtUpdateUi final : public update_core::UpdateUi {
 public:
  // Made on the main thread, with the main actor that shows the alerts.
  explicit QtUpdateUi(std::shared_ptr<velmur_app::MainActor> mainActor);
  ~QtUpdateUi() override;

  // Alerts open over this window (may be null).
  void setParentWindow(QWidget* window) { parent_ = window; }
  // Runs on the main thread after the service's busy or status changed.
  void setOnStateChanged(std::function<void()> onChange) { onStateChanged_ = std::move(onChange); }
  // Answers alerts that are waiting, or come later, with their last button
  // without showing them: called before the service is destroyed, which
  // waits for its check thread while the main thread cannot show anything.
  void shutdown();

  // Replaced in tests: shows an alert on the main thread, returns the index
  // of the chosen button.
  std::function<int(const std::string&, const std::string&, const std::vector<std::string>&)> presentAlert;

  int showAlert(const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttons) override;
  void requestTerminate() override;
  void scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) override;
  void stateChanged() override;

 private:
  struct Pending;

  std::shared_ptr<velmur_app::MainActor> mainActor_;
  QWidget* parent_ = nullptr;
  std::function<void()> onStateChanged_;
  std::mutex mutex_;
  bool shutDown_ = false;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::vector<std::unique_ptr<QObject>> timers_;
  // Posted jobs hold it weakly: a job that runs after the object is gone does nothing.
  std::shared_ptr<QtUpdateUi*> alive_ = std::make_shared<QtUpdateUi*>(this);
};

}  // namespace velmur_window
