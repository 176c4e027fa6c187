/*
 * Tests of the settings window and of QtUpdateUi. Each WindowTest builds a real AppModel,
 * UpdateService and SettingsWindow over a bundle folder and a defaults folder made in a temporary
 * directory, then drives widgets found by object name with QTest. Model and service callbacks
 * arrive only when the test pumps its MainQueue, so most assertions follow a runPending or
 * runUntil. make builds the objects in dependency order and TearDown destroys them in reverse.
 * Tests that rebuild mid-way reset window, updater and model, run pending queue work, and call
 * make again.
 */
#include "velmur_window/settings_window.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults/defaults_store.hpp"
#include "update_core/update_policy.hpp"
#include "update_core/update_service.hpp"
#include "velmur_app/app_model.hpp"
#include "velmur_app/speechd_synthesizer.hpp"
#include "velmur_app/testing/fake_speech_dispatcher.hpp"
#include "velmur_app/testing/fake_synthesizer.hpp"
#include "velmur_app/testing/main_queue.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_window/qt_platform.hpp"
#include "vtts_ffi_fake/fake_engine.hpp"

namespace velmur_window {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velmur_app::AppModel;
using velmur_app::testing::FakeSynthesizer;
using velmur_app::testing::MainQueue;
using voice_catalog::VoiceDefinition;

// One application for the whole program; offscreen unless the caller chose a
// platform (the screenshot runs under Xvfb with xcb).
class QtEnvironment : public ::testing::Environment {
 public:
  // The platform variable must be set before QApplication is constructed; one already set, such as
  // xcb for the screenshot test, is left alone.
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    // QApplication keeps references to argc and argv, so both are members that live as long as
    // app_.
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  // Runs once after every test, so the application is destroyed only after all windows are gone.
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  // A writable array because argv holds char*, not const char*; the 19-character name plus its
  // terminator fills all 20 bytes.
  char name_[20] = "velmur_window_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
// Registered during static initialisation so the environment exists before any test runs; gtest
// owns and deletes it.
[[maybe_unused]] const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Seven voices across six locale codes: "characters", four real locales and "qq-ZZ", which has no
// display name and is listed as its code.
std::vector<VoiceDefinition> sampleCatalog() {
  return {{"Alba", "characters"}, {"Amy", "en-GB"}, {"Freya", "en-GB"}, {"Oscar", "en-US"},
          {"Camille", "fr-FR"},   {"Lukas", "de-DE"}, {"Nobody", "qq-ZZ"}};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is laid out like an application bundle, with Contents/MacOS and
    // Contents/Resources/Models.
    bundle_ = dir_ / "Velmur for Mac.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    const fs::path models = bundle_ / "Contents" / "Resources" / "Models";
    std::vector<std::string> names;
    for (const auto& v : sampleCatalog()) names.push_back(v.name);
    // One model per catalog name; bundle.json names five languages, which becomes "five languages"
    // in the ready status the screenshot test expects.
    vtts_fake::writeModelFolder(models, names, {});
    std::ofstream(models / "bundle.json") << R"({"built":1,"files":[],"languages":["en","fr","de","es","pt"]})";
    defaults_ = dir_ / "defaults";
    // Resets the fake engine before this test's model loads it; TearDown's waitUntilAllFreed is
    // the matching end.
    vtts_fake::reset();
    // The fake synthesizer reports only Freya, under the id the catalog builds for her, so
    // speaking names Freya.
    synth_->voices = {{"speech-dispatcher/velmur/" + VoiceDefinition{"Freya", ""}.id(), "Freya", "en-GB"}};
  }
  void TearDown() override {
    // A preparation under way still writes into the test's folder.
    if (model_) queue_->runUntil([this] { return model_->status() != AppModel::kPreparingStatus; });
    // The window goes first because it holds references to the model, the service and the UI.
    window_.reset();
    // Shutting the UI down answers any alert a running check is waiting on, so destroying the
    // service, which joins that check, cannot hang.
    if (ui_) ui_->shutdown();
    updater_.reset();
    model_.reset();
    // The UI outlives the service, which holds a reference to it.
    ui_.reset();
    // Work posted to the queue during destruction runs here, before the engine's allocations are
    // counted.
    queue_->runPending();
    vtts_fake::waitUntilAllFreed();
  }

  defaults::DefaultsStore store() {
    // The same defaults folder and bundle ID the window and service use, so tests can read and
    // seed user defaults directly.
    return *defaults::DefaultsStore::open(update_core::UpdatePolicy::bundleID, defaults_);
  }

  // With the fake synthesizer and the test's queue as the main actor, unless given others.
  void make(std::string version = "", std::unique_ptr<velmur_app::SpeechSynthesizer> synthesizer = nullptr,
            std::shared_ptr<velmur_app::MainActor> mainActor = nullptr) {
    if (!synthesizer) synthesizer = std::make_unique<FakeSynthesizer>(synth_);
    if (!mainActor) mainActor = queue_;
    velmur_app::AppModelConfig config;
    config.bundle = velmur_app::MainBundle(bundle_);
    config.catalog = sampleCatalog();
    // Appending an empty path leaves a trailing separator, giving ".../group/Models/".
    config.sharedVoiceFolder = [this] { return dir_ / "group" / "Models" / ""; };
    // Records every path asked for and reports whether an opener was found, so a test can simulate
    // a system with no HTML handler.
    config.openFile = [this](const fs::path& p) {
      opened_.push_back(p);
      return openerFound_;
    };
    model_ = std::make_unique<AppModel>(std::move(mainActor), std::move(synthesizer), std::move(config));
    ui_ = std::make_unique<QtUpdateUi>(queue_);
    // Alerts are recorded instead of shown and always answered with button 0, the first.
    ui_->presentAlert = [this](const std::string& message, const std::string&, const std::vector<std::string>&) {
      alerts_.push_back(message);
      return 0;
    };
    update_core::UpdateServiceConfig updates;
    // Nothing listens there: a check fails at once, offline.
    updates.session.connectTo = {std::string(update_core::UpdatePolicy::releaseHost) + ":443:127.0.0.1:1"};
    updates.defaultsDir = defaults_;
    updates.bundlePath = bundle_;
    updater_ = std::make_unique<update_core::UpdateService>(*ui_, updates);
    // Built last because it takes references to the model, the service and the UI.
    window_ = std::make_unique<SettingsWindow>(*model_, *updater_, *ui_,
                                               SettingsWindowOptions{.shortVersion = version, .defaultsDir = defaults_});
  }

  // ASSERT in a helper returns only from the helper; the calling test goes on after a failure.
  void prepare() {
    ASSERT_TRUE(queue_->runUntil([this] { return model_->status() != AppModel::kPreparingStatus; }));
  }

  template <typename T>
  T* find(const char* name) {
    // Looks the widget up by its object name; EXPECT_NE records the failure but still returns what
    // was found.
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool rowShown(QWidget* field) {
    // The window's own layout is the form; a row's visibility is looked up from the row that holds
    // the field.
    auto* form = qobject_cast<QFormLayout*>(window_->layout());
    int row = -1;
    QFormLayout::ItemRole role;
    form->getWidgetPosition(field, &row, &role);
    return form->isRowVisible(row);
  }
  std::vector<std::string> itemTexts(QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
  }

  // Shows the window and lets its layout settle.
  void showSettled() {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // Delivers the layout and resize events the show queued, so sizes are final before they are
    // read.
    QApplication::processEvents();
  }

  // Declared before dir_ so it is constructed first; dir_ reads its path.
  velmur::testing::TempDir temp_{"velmur-window"};
  const fs::path dir_ = temp_.path();
  fs::path bundle_, defaults_;
  bool openerFound_ = true;
  std::vector<fs::path> opened_;
  std::vector<std::string> alerts_;
  // Shared with the model, the UI and the fake synthesizer; as earlier members they are destroyed
  // after model_, ui_, updater_ and window_.
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::shared_ptr<FakeSynthesizer::State> synth_ = std::make_shared<FakeSynthesizer::State>();
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<QtUpdateUi> ui_;
  std::unique_ptr<update_core::UpdateService> updater_;
  std::unique_ptr<SettingsWindow> window_;
};

// Both cases must leave everything but the three voice buttons usable: during preparation and
// after it fails.
TEST_F(WindowTest, VoiceButtonsWaitForPreparedVoicesEverythingElseWorks) {
  struct Case {
    std::string name;
    bool removeModels;
    std::string statusPrefix;
  } cases[] = {
      {"while preparing", false, "Preparing voices..."},
      {"after preparation failed", true, "Voices could not be prepared: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeModels) {
      // The first case's objects go, and their queued work runs, before the models folder is
      // removed, so the second model prepares from a bundle without models.
      window_.reset();
      updater_.reset();
      model_.reset();
      queue_->runPending();
      fs::remove_all(bundle_ / "Contents" / "Resources" / "Models");
    }
    make();
    // Only the failing case waits; the first checks the window while preparation is still under
    // way.
    if (c.removeModels) prepare();
    EXPECT_TRUE(find<QLabel>("status")->text().startsWith(QString::fromStdString(c.statusPrefix)));
    EXPECT_FALSE(find<QPushButton>("testVoice")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("refreshVoices")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("stop")->isEnabled());
    for (const char* name : {"openManual", "checkNow"}) EXPECT_TRUE(find<QPushButton>(name)->isEnabled()) << name;
    for (const char* name : {"language", "voice", "updateFrequency"}) EXPECT_TRUE(find<QComboBox>(name)->isEnabled()) << name;
    EXPECT_TRUE(find<QPlainTextEdit>("testText")->isEnabled());
  }
}

TEST_F(WindowTest, TestVoiceFollowsTheTextAndStopFollowsSpeaking) {
  make();
  prepare();
  auto* testVoice = find<QPushButton>("testVoice");
  auto* stop = find<QPushButton>("stop");
  auto* text = find<QPlainTextEdit>("testText");
  // The text the model starts with.
  EXPECT_EQ(text->toPlainText(), "Hello. This is Velmur speaking on your Mac.");
  EXPECT_TRUE(testVoice->isEnabled());
  EXPECT_TRUE(find<QPushButton>("refreshVoices")->isEnabled());

  // Clearing the field writes the empty text to the model and disables Test Voice; one typed
  // character enables it again.
  text->clear();
  EXPECT_EQ(model_->text(), "");
  EXPECT_FALSE(testVoice->isEnabled());
  QTest::keyClicks(text, "H");
  EXPECT_EQ(model_->text(), "H");
  EXPECT_TRUE(testVoice->isEnabled());

  // Speaking enables Stop at once, without pumping the queue.
  QTest::mouseClick(testVoice, Qt::LeftButton);
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_EQ(find<QLabel>("status")->text(), "Speaking with Freya.");
  EXPECT_EQ(find<QLabel>("status")->accessibleName(), "Status: Speaking with Freya.");
  QTest::mouseClick(stop, Qt::LeftButton);
  // The end of speaking reaches the window only through the queue; Stop is disabled afterwards,
  // while the status keeps its last text.
  queue_->runPending();
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(find<QLabel>("status")->text(), "Speaking with Freya.");

  QTest::mouseClick(find<QPushButton>("refreshVoices"), Qt::LeftButton);
  EXPECT_EQ(find<QLabel>("status")->text(), "Voice list refreshed.");
  QTest::mouseClick(find<QPushButton>("openManual"), Qt::LeftButton);
  EXPECT_TRUE(opened_.empty());  // this bundle has no manual
}

TEST_F(WindowTest, LanguagePickerLabelsLocalesAndRechoosesTheVoiceOnChange) {
  make();
  auto* language = find<QComboBox>("language");
  auto* voice = find<QComboBox>("voice");
  // Items sort by locale code (characters, de-DE, en-GB, en-US, fr-FR, qq-ZZ) while showing
  // display names, which is why German comes before English.
  EXPECT_THAT(itemTexts(language), ElementsAre("English Character Voices", "German (Germany)", "English (United Kingdom)",
                                               "English (United States)", "French (France)", "qq-ZZ"));
  // First display: the initial choice stands ("Freya", not the locale's first voice).
  EXPECT_EQ(language->currentText(), "English (United Kingdom)");
  EXPECT_THAT(itemTexts(voice), ElementsAre("Amy", "Freya"));
  EXPECT_EQ(voice->currentText(), "Freya");
  EXPECT_EQ(model_->selectedName(), "Freya");

  // Items carry the locale code as data; choosing a locale selects that locale's first voice, here
  // Camille, the only French one.
  language->setCurrentIndex(language->findData("fr-FR"));
  EXPECT_EQ(model_->locale(), "fr-FR");
  EXPECT_EQ(model_->selectedName(), "Camille");
  EXPECT_THAT(itemTexts(voice), ElementsAre("Camille"));

  // Index 0 is already Camille, so this changes nothing; the switch to en-GB then picks Amy, its
  // first voice, not the earlier Freya.
  voice->setCurrentIndex(0);
  language->setCurrentIndex(language->findData("en-GB"));
  EXPECT_EQ(model_->selectedName(), "Amy");
  voice->setCurrentIndex(voice->findData("Freya"));
  EXPECT_EQ(model_->selectedName(), "Freya");
}

// Each locale change refills the voice list, and all three lists must stay at least as wide as a
// freshly built one with the same items.
TEST_F(WindowTest, ListsAreAsWideAsTheirItemsAfterEveryChange) {
  make();
  showSettled();
  auto* language = find<QComboBox>("language");
  // English (United Kingdom) lists "Amy" and "Freya"; French (France) the wider "Camille".
  for (const char* locale : {"en-GB", "fr-FR", "de-DE", "fr-FR"}) {
    SCOPED_TRACE(locale);
    language->setCurrentIndex(language->findData(locale));
    QApplication::processEvents();
    for (const char* name : {"language", "voice", "updateFrequency"}) {
      SCOPED_TRACE(name);
      auto* box = find<QComboBox>(name);
      // A list made afresh with the same items is as wide as they need.
      QComboBox fresh;
      for (int i = 0; i < box->count(); ++i) fresh.addItem(box->itemText(i));
      // Comparing with a fresh box's size hint catches a list that kept the width of its earlier,
      // narrower items.
      EXPECT_GE(box->width(), fresh.sizeHint().width()) << box->currentText().toStdString();
    }
  }
}

// The text field grows with its text; the window must grow with it so no row below ends up covered
// or cut off.
TEST_F(WindowTest, ALongTestTextGrowsTheWindowInsteadOfCoveringTheRowsBelow) {
  make();
  showSettled();
  auto* text = find<QPlainTextEdit>("testText");
  const int shortHeight = text->height();
  // Eight lines, more than the field shows at first.
  text->setPlainText("One.\nTwo.\nThree.\nFour.\nFive.\nSix.\nSeven.\nEight.");
  QApplication::processEvents();
  EXPECT_GT(text->height(), shortHeight);  // six lines now
  // Every row below the field starts below it, and the last one ends inside the window.
  const int fieldBottom = text->geometry().bottom();
  for (const char* name : {"testVoice", "stop", "refreshVoices", "openManual", "checkNow"}) {
    SCOPED_TRACE(name);
    auto* button = find<QPushButton>(name);
    const QRect inWindow(button->mapTo(window_.get(), QPoint(0, 0)), button->size());
    EXPECT_GT(inWindow.top(), fieldBottom);
    EXPECT_LE(inWindow.bottom(), window_->height());
  }
  // The window is at least as tall as the layout needs at its current width.
  EXPECT_GE(window_->height(), window_->layout()->totalMinimumHeightForWidth(window_->width()));
}

TEST_F(WindowTest, OpenManualSaysSoWhenNothingOpensIt) {
  // Unlike the default bundle, this one has a manual, so the click reaches the opener.
  std::ofstream(bundle_ / "Contents" / "Resources" / "Manual.html") << "<html></html>";
  openerFound_ = false;
  make();
  QTest::mouseClick(find<QPushButton>("openManual"), Qt::LeftButton);
  EXPECT_THAT(opened_, ElementsAre(bundle_ / "Contents" / "Resources" / "Manual.html"));
  EXPECT_EQ(find<QLabel>("status")->text(),
            "The manual could not be opened: no application is set up to open HTML files.");
}

// The frequency list writes the user default directly, in lower case, and changing it neither runs
// a check nor shows the update status row.
TEST_F(WindowTest, UpdateFrequencyIsTheUserDefaultAndChangingItStartsNoCheck) {
  make();
  auto* frequency = find<QComboBox>("updateFrequency");
  EXPECT_THAT(itemTexts(frequency), ElementsAre("Never", "Hourly", "Daily"));
  // With no stored value the list shows Daily.
  EXPECT_EQ(frequency->currentText(), "Daily");  // the key is absent
  frequency->setCurrentIndex(1);
  EXPECT_EQ(store().string("updateFrequency"), "hourly");
  queue_->runPending();
  EXPECT_FALSE(updater_->busy());
  EXPECT_EQ(updater_->status(), "");
  // An empty service status keeps the update status row hidden.
  EXPECT_FALSE(rowShown(find<QLabel>("updateStatus")));
}

TEST_F(WindowTest, HeaderShowsTheVersionAndTheUpdateRowShowsTheLastInstallation) {
  make();
  // With an empty version the header keeps the trailing space after the name.
  EXPECT_EQ(find<QLabel>("header")->text(), "Velmur for Mac ");
  window_.reset();
  updater_.reset();
  model_.reset();
  queue_->runPending();
  // Stored before make, so the rebuilt service and window find it when they start.
  ASSERT_TRUE(store().set_string("updateInstallResult", "Velmur was updated to version 1.3.").has_value());
  make("1.3");
  EXPECT_EQ(find<QLabel>("header")->text(), "Velmur for Mac 1.3");
  EXPECT_TRUE(rowShown(find<QLabel>("updateStatus")));
  EXPECT_EQ(find<QLabel>("updateStatus")->text(), "Velmur was updated to version 1.3.");
}

// Check Now's check runs off the main thread and fails at once against the closed port; its alert
// and its end both reach the window through the queue.
TEST_F(WindowTest, CheckNowRunsOneInteractiveCheckAndShowsItsOutcome) {
  make();
  auto* checkNow = find<QPushButton>("checkNow");
  QTest::mouseClick(checkNow, Qt::LeftButton);
  queue_->runPending();
  // The failed check's alert comes to the main thread; the check then ends.
  ASSERT_TRUE(queue_->runUntil([this] { return !alerts_.empty(); }));
  // Waits for the check's thread to finish; the runPending after it delivers the final status to
  // the window.
  updater_->waitForCheck();
  queue_->runPending();
  EXPECT_THAT(alerts_, ElementsAre("Could Not Update Velmur"));
  EXPECT_TRUE(checkNow->isEnabled());
  EXPECT_TRUE(rowShown(find<QLabel>("updateStatus")));
  EXPECT_TRUE(find<QLabel>("updateStatus")->text().startsWith("Update check failed: "));
}

// Showing the window starts the service, which checks only when the stored frequency makes one
// due.
TEST_F(WindowTest, ShowingTheWindowStartsTheUpdateServiceWhenACheckIsDue) {
  ASSERT_TRUE(store().set_string("updateFrequency", "never").has_value());
  make();
  window_->show();
  queue_->runPending();
  EXPECT_FALSE(updater_->busy());
  // Hidden and shown again so showEvent runs a second time, now with hourly and no earlier check
  // on record.
  window_->hide();
  ASSERT_TRUE(store().set_string("updateFrequency", "hourly").has_value());
  window_->show();
  // Automatic checks report in the status row only.
  ASSERT_TRUE(queue_->runUntil([this] { return updater_->status().starts_with("Update check failed"); }));
  updater_->waitForCheck();
  queue_->runPending();
  // Only the status row reports; no alert was presented.
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(rowShown(find<QLabel>("updateStatus")));
}

// The real speech-dispatcher synthesizer talks to a fake server that never answers, and the window
// must keep running its event loop and then report the stuck service with a way to end it.
TEST_F(WindowTest, AStuckSpeechServiceLeavesTheWindowAnsweringAndSaysHowToEndIt) {
  // A server that takes every connection and never answers, where libspeechd
  // looks for it; the window's answers come through the Qt event loop.
  const velmur::testing::TempDir runtime("velmur-window-run", velmur::testing::SocketRoom{13});
  const fs::path socket = runtime / "speechd.sock";
  velmur_app::testing::FakeSpeechDispatcher server({.socket = socket, .answers = false});
  const velmur::testing::ScopedEnv env[] = {
      {"XDG_RUNTIME_DIR", runtime.path()},
      {"SPEECHD_ADDRESS", velmur_app::testing::FakeSpeechDispatcher::address(socket)},
  };
  // The cure names the pid file under the runtime directory the test set up.
  const std::string cure =
      "end it with kill -KILL $(cat " + (runtime / "speech-dispatcher/pid/speech-dispatcher.pid").string() + ")";
  for (const char* button : {"refreshVoices", "testVoice"}) {
    SCOPED_TRACE(button);
    window_.reset();
    updater_.reset();
    model_.reset();
    queue_->runPending();
    // Limits of 500 ms for replies and for starting, and a Qt main actor, so the model's callbacks
    // come through the Qt event loop rather than the test's queue.
    make("",
         std::make_unique<velmur_app::SpeechDispatcherSynthesizer>(
             "velmur", velmur_app::SpeechDispatcherLimits{.reply = std::chrono::milliseconds(500),
                                                          .start = std::chrono::milliseconds(500)}),
         std::make_shared<QtMainActor>());
    // Waits up to a minute for the model to become ready through the Qt loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model_->ready(); }, 60000)) << model_->status();
    auto* status = find<QLabel>("status");

    QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
    // The click returned to the event loop, which runs a queued event while
    // the server holds the request.
    bool ran = false;
    // A queued call runs only if the event loop turns while the server holds the request.
    QMetaObject::invokeMethod(window_.get(), [&] { ran = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("The speech service does not answer: "); },
                                60000))
        << status->text().toStdString();
    EXPECT_THAT(status->text().toStdString(), ::testing::HasSubstr(cure));
    EXPECT_FALSE(find<QPushButton>("stop")->isEnabled());
    // At least one connection proves the request reached this server.
    EXPECT_GE(server.connections(), 1);  // it was that server which did not answer
  }
}

// The status label has a fixed height, so the longest status and a one-line one leave the buttons
// and the label in the same place.
TEST_F(WindowTest, TheStatusAreaKeepsItsSizeSoTheButtonsStayWhereTheyAre) {
  make();
  prepare();
  showSettled();
  // "x,y wxh" in the window.
  auto place = [&](const char* name) {
    auto* w = window_->findChild<QWidget*>(name);
    const QPoint at = w->mapTo(window_.get(), QPoint(0, 0));
    return std::to_string(at.x()) + "," + std::to_string(at.y()) + " " + std::to_string(w->width()) + "x" +
           std::to_string(w->height());
  };
  // Places are taken with the short ready status shown after preparation.
  const std::string testVoice = place("testVoice"), checkNow = place("checkNow"), status = place("status");
  // As long as a status gets: the service refused to start, with its reason and cure.
  synth_->unreachable = velmur_app::SpeechServiceError{
      "speech-dispatcher refused to start: No speech output modules were loaded (the sound device could not be "
      "opened: Couldn't open pulse plugin)",
      "Make sure speech-dispatcher is installed and a sound server is running (pulseaudio --start "
      "--exit-idle-time=-1), then try again. Its own log, /run/user/1000/speech-dispatcher/log/speech-dispatcher.log, "
      "says more."};
  // The long status comes first, then the reset lets the refresh succeed with the short one.
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "short status" : "long status");
    if (reachable) synth_->unreachable.reset();
    QTest::mouseClick(find<QPushButton>("refreshVoices"), Qt::LeftButton);
    queue_->runPending();
    QApplication::processEvents();
    EXPECT_EQ(find<QLabel>("status")->text().startsWith("Voice list refreshed."), reachable);
    EXPECT_EQ(place("testVoice"), testVoice);
    EXPECT_EQ(place("checkNow"), checkNow);
    EXPECT_EQ(place("status"), status);
  }
}

// A check waiting for an alert at shutdown must get an answer, or the service's destructor would
// wait for it forever.
TEST(QtUpdateUi, AnAlertWaitingAtShutdownIsAnsweredWithItsLastButton) {
  // The service's destructor joins a check that waits for an alert while the
  // main thread, busy destroying it, can show nothing.
  auto queue = std::make_shared<MainQueue>();
  QtUpdateUi ui(queue);
  int shown = 0;
  ui.presentAlert = [&](const std::string&, const std::string&, const std::vector<std::string>&) { return ++shown, 0; };
  int answer = -1;
  // The alert waits for the main thread, which here never runs the queue until after shutdown.
  std::thread check([&] { answer = ui.showAlert("Velmur 2.0 Is Available", "", {"Install", "Not Now"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the alert is queued, the main thread busy
  ui.shutdown();
  check.join();
  // The last button of two is index 1, Not Now.
  EXPECT_EQ(answer, 1);
  queue->runPending();  // the queued alert is dropped, not shown
  EXPECT_EQ(shown, 0);
  // After shutdown an alert returns at once with its last button; with only OK that is index 0.
  EXPECT_EQ(ui.showAlert("Could Not Update Velmur", "", {"OK"}), 0);
}

// A failure alert shows a warning icon, an offer an information icon; both keep the button order
// and default to the first button.
TEST(QtUpdateUi, AFailedCheckAlertsWithAWarningAndAnOfferWithInformation) {
  struct Case {
    std::string message;
    std::vector<std::string> buttons;
    QMessageBox::Icon icon;
  } cases[] = {
      {"Could Not Update Velmur", {"OK"}, QMessageBox::Warning},
      {"Velmur 2.0 Is Available", {"Install", "Not Now"}, QMessageBox::Information},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto box = makeAlertBox(nullptr, c.message, "details", c.buttons);
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->text(), QString::fromStdString(c.message));
    EXPECT_EQ(box->informativeText(), "details");
    std::vector<std::string> titles;
    for (auto* b : box->buttons()) titles.push_back(b->text().toStdString());
    EXPECT_EQ(titles, c.buttons);
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text().toStdString(), c.buttons.front());
  }
}

// Under a real X server (ctest runs it through xvfb-run): the window at its
// default size, grabbed from the screen, written where VELMUR_SCREENSHOT says.
TEST_F(WindowTest, WindowScreenshot) {
  const char* out = std::getenv("VELMUR_SCREENSHOT");
  // Skipped unless running under xcb with an output path set.
  if (QGuiApplication::platformName() != "xcb" || out == nullptr) GTEST_SKIP() << "needs an X display";
  // No check is due: the form shows its resting state.
  ASSERT_TRUE(store().set_date("lastUpdateCheck", defaults::Clock::now()).has_value());
  make("1.0");
  prepare();
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  // Gives the window manager and painting time before the screen is grabbed.
  QTest::qWait(200);
  queue_->runPending();
  QApplication::processEvents();

  // With nothing resized, the window opens at kIdealWidth.
  EXPECT_EQ(window_->width(), SettingsWindow::kIdealWidth);
  EXPECT_GE(window_->height(), SettingsWindow::kMinimumHeight);
  const QImage shot = window_->screen()->grabWindow(window_->winId()).toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), window_->width());
  EXPECT_EQ(shot.height(), window_->height());
  // Every second pixel in both directions, a quarter of them; more than eight distinct colours
  // means something was drawn.
  std::set<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 2) {
    for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 8u) << "the screenshot is blank";

  // Visible label and button texts must include the header, each row's label, each button and the
  // ready status.
  std::set<std::string> labels;
  for (auto* label : window_->findChildren<QLabel*>()) {
    if (label->isVisible()) labels.insert(label->text().toStdString());
  }
  for (auto* button : window_->findChildren<QPushButton*>()) {
    if (button->isVisible()) labels.insert(button->text().toStdString());
  }
  for (const char* want : {"Velmur for Mac 1.0", "Language", "Voice", "Test text", "Test Voice", "Stop",
                           "Refresh Voices", "Open Manual", "Ready: 7 voices, five languages.", "Check for updates",
                           "Check Now"}) {
    EXPECT_TRUE(labels.count(want)) << want;
  }
  // Makes the output folder in case it does not exist yet.
  fs::create_directories(fs::path(out).parent_path());
  EXPECT_TRUE(shot.save(QString::fromStdString(out), "PNG"));
}

}  // namespace
}  // namespace velmur_window
