// "Velmur for Mac": the settings window over the application model and the
// update service.
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include <chrono>

#include "platform/dispatch.hpp"
#include "update_core/update_service.hpp"
#include "velmur_app/app_model.hpp"
#include "velmur_app/speechd_synthesizer.hpp"
#include "velmur_window/qt_platform.hpp"
#include "velmur_window/settings_window.hpp"

namespace {

// How long the process waits, once the window and the model are gone, for
// the threads they started to end: an engine being released takes
// milliseconds; one still loading (the window closed as it prepared the
// voices) is left behind so that the process ends now.
constexpr auto kThreadsEndLimit = std::chrono::seconds(2);

int runWindow(int& argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Velmur for Mac");

  auto mainActor = std::make_shared<velmur_window::QtMainActor>();
  velmur_window::QtUpdateUi updateUi(mainActor);

  auto config = velmur_app::AppModelConfig::forRunningApplication();
  const std::string version = config.bundle.shortVersion().value_or("");
  config.openFile = [](const std::filesystem::path& file) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  };
  velmur_app::AppModel model(mainActor, std::make_unique<velmur_app::SpeechDispatcherSynthesizer>(),
                             std::move(config));
  update_core::UpdateService updater(updateUi, update_core::UpdateServiceConfig::forRunningApplication());

  int status = 0;
  {
    velmur_window::SettingsWindow window(model, updater, updateUi, {.shortVersion = version});
    window.show();
    status = QApplication::exec();
  }
  // A check still running may be waiting for an alert the main loop can no
  // longer show: answer it before the service waits for its thread.
  updateUi.shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // When the display goes, Qt leaves through exit(1) from inside exec and
  // this is never reached: the task registry then does the same at exit(),
  // before any static destructor, with status 1.
  return platform::dispatch::endProcess(runWindow(argc, argv), kThreadsEndLimit);
}
