/*
 * Brings the application model's jobs and the update service's alerts onto the Qt main thread.
 * QtMainActor posts each job as a queued call on a context object, so it runs later on that
 * object's event loop. QtUpdateUi uses this for showAlert, which posts the alert and blocks its
 * caller until the main thread or shutdown answers. A caller on the main thread would therefore
 * never see its own alert run. Posted jobs hold alive_ weakly, so a job that runs after the object
 * is gone does nothing.
 */
#include "velmur_window/qt_platform.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <optional>

namespace velmur_window {

QtMainActor::QtMainActor() : context_(std::make_unique<QObject>()) {}

QtMainActor::~QtMainActor() = default;

void QtMainActor::post(std::move_only_function<void()> job) {
  // Qt copies the functor it is given: share the move-only job.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
  QMetaObject::invokeMethod(context_.get(), [shared] { (*shared)(); }, Qt::QueuedConnection);
}

struct QtUpdateUi::Pending {
  std::condition_variable answered;
  std::optional<int> answer;
};

QtUpdateUi::QtUpdateUi(std::shared_ptr<velmur_app::MainActor> mainActor) : mainActor_(std::move(mainActor)) {
  presentAlert = [this](const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons) {
    const auto box = makeAlertBox(parent_, message, informative, buttons);
    box->exec();
    const auto made = box->buttons();
    for (qsizetype i = 0; i < made.size(); ++i) {
      if (box->clickedButton() == made[i]) return int(i);
    }
    // A box closed without a click on any of its buttons is answered with the last button; a box
    // with no buttons is answered with 0.
    return int(made.empty() ? 0 : made.size() - 1);
  };
}

std::unique_ptr<QMessageBox> makeAlertBox(QWidget* parent, const std::string& message, const std::string& informative,
                                          const std::vector<std::string>& buttons) {
  auto box = std::make_unique<QMessageBox>(parent);
  // The update service asks with two buttons ("Install", "Not Now") and
  // reports a failed check with one ("OK").
  box->setIcon(buttons.size() > 1 ? QMessageBox::Information : QMessageBox::Warning);
  box->setText(QString::fromStdString(message));
  box->setInformativeText(QString::fromStdString(informative));
  QPushButton* first = nullptr;
  for (const auto& title : buttons) {
    auto* made = box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole);
    if (first == nullptr) first = made;
  }
  if (first != nullptr) box->setDefaultButton(first);
  return box;
}

QtUpdateUi::~QtUpdateUi() {
  shutdown();
  // This is reset after shutdown, so jobs still queued find no object and return at once.
  alive_.reset();
}

void QtUpdateUi::shutdown() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  for (auto& p : pending_) {
    // An alert that already has an answer keeps it; one still waiting gets -1, which showAlert
    // turns into the last button.
    if (!p->answer) p->answer = -1;
    p->answered.notify_all();
  }
}

int QtUpdateUi::showAlert(const std::string& message, const std::string& informative,
                          const std::vector<std::string>& buttons) {
  const int last = buttons.empty() ? 0 : int(buttons.size()) - 1;
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    // After shutdown nothing is posted, and the last button answers at once.
    if (shutDown_) return last;
    pending_.push_back(pending);
  }
  mainActor_->post([weak = std::weak_ptr(alive_), pending, message, informative, buttons] {
    const auto alive = weak.lock();
    if (!alive) return;
    QtUpdateUi& self = **alive;
    {
      std::lock_guard lock(self.mutex_);
      // Shutdown may have come between the post and this job; its -1 already stands, so no box is
      // shown.
      if (self.shutDown_) return;
    }
    const int answer = self.presentAlert(message, informative, buttons);
    std::lock_guard lock(self.mutex_);
    // Only the first answer counts: a -1 that shutdown set while the box was open wins over the
    // box's answer.
    if (!pending->answer) pending->answer = answer;
    pending->answered.notify_all();
  });
  std::unique_lock lock(mutex_);
  // The wait releases mutex_, so the main thread's job and shutdown can take it and set the
  // answer.
  pending->answered.wait(lock, [&] { return pending->answer.has_value(); });
  std::erase(pending_, pending);
  return *pending->answer < 0 ? last : *pending->answer;
}

void QtUpdateUi::requestTerminate() {
  mainActor_->post([] { QCoreApplication::quit(); });
}

void QtUpdateUi::scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) {
  // Called by the service's start, on the main thread.
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  QObject::connect(timer.get(), &QTimer::timeout, [tick = std::move(tick)] { tick(); });
  timer->start();
  // The timers are owned here, so they keep ticking until this object is destroyed.
  timers_.push_back(std::move(timer));
}

void QtUpdateUi::stateChanged() {
  mainActor_->post([weak = std::weak_ptr(alive_)] {
    if (const auto alive = weak.lock(); alive && (*alive)->onStateChanged_) (*alive)->onStateChanged_();
  });
}

}  // namespace velmur_window
