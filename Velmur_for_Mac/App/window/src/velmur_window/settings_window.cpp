/*
 * Builds the settings window's widgets and passes each user edit to the application model or the
 * defaults store. refresh redraws every widget from the model and the update service. Both the
 * model's and the update UI's change callbacks call refresh; the destructor clears them and the
 * alert parent, so neither calls into a destroyed window. While refresh refills the widgets,
 * refreshing_ is set, so the change signals this raises are not sent back as edits. Heights follow
 * the content: the test text grows with its lines, and the window's minimum height follows the
 * layout.
 */
#include "velmur_window/settings_window.hpp"

#include <algorithm>

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>

#include "defaults/defaults_store.hpp"
#include "update_core/update_policy.hpp"
#include "update_core/update_service.hpp"
#include "velmur_app/app_model.hpp"
#include "velmur_app/window_rules.hpp"
#include "velmur_window/qt_platform.hpp"

namespace velmur_window {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Only a leading ASCII lowercase letter is raised, so "daily" becomes "Daily"; any other first
// byte is left as it is.
std::string capitalised(std::string_view raw) {
  std::string s(raw);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

constexpr std::string_view kFrequencyKey = "updateFrequency";

}  // namespace

SettingsWindow::SettingsWindow(velmur_app::AppModel& model, update_core::UpdateService& updater,
                               QtUpdateUi& updateUi, SettingsWindowOptions options)
    : model_(model), updater_(updater), updateUi_(updateUi), options_(std::move(options)) {
  setWindowTitle(tr("Velmur for Mac"));
  setObjectName("settingsWindow");

  auto* form = new QFormLayout(this);
  form->setContentsMargins(20, 20, 20, 20);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

  auto* header = new QLabel(tr("Velmur for Mac ") + qs(options_.shortVersion), this);
  header->setObjectName("header");
  QFont headline = header->font();
  headline.setBold(true);
  headline.setPointSizeF(headline.pointSizeF() * 1.15);
  header->setFont(headline);
  form->addRow(header);

  language_ = new QComboBox(this);
  language_->setObjectName("language");
  // The lists are refilled on a language change: each keeps the width of its
  // current items ("Camille" in French after "Amy" and "Freya" in English).
  language_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  form->addRow(tr("Language"), language_);
  voice_ = new QComboBox(this);
  voice_->setObjectName("voice");
  voice_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  form->addRow(tr("Voice"), voice_);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("testText");
  text_->setPlaceholderText(tr("Test text"));
  form->addRow(tr("Test text"), text_);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  testVoice_ = new QPushButton(tr("Test Voice"), buttons);
  testVoice_->setObjectName("testVoice");
  stop_ = new QPushButton(tr("Stop"), buttons);
  stop_->setObjectName("stop");
  refreshVoices_ = new QPushButton(tr("Refresh Voices"), buttons);
  refreshVoices_->setObjectName("refreshVoices");
  openManual_ = new QPushButton(tr("Open Manual"), buttons);
  openManual_->setObjectName("openManual");
  for (auto* b : {testVoice_, stop_, refreshVoices_, openManual_}) row->addWidget(b, 0, Qt::AlignVCenter);
  row->addStretch();
  form->addRow(buttons);

  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The label reserves the height of kStatusLines lines before any status is set.
  status_->setMinimumHeight(kStatusLines * status_->fontMetrics().lineSpacing());
  form->addRow(status_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  form->addRow(divider);

  frequency_ = new QComboBox(this);
  frequency_->setObjectName("updateFrequency");
  frequency_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for (auto f : update_core::kUpdateFrequencies) {
    const auto raw = update_core::rawValue(f);
    // Each item shows the capitalised raw value, which can be translated, and carries the raw
    // value as its data; refresh looks this data up and setUpdateFrequency stores it.
    frequency_->addItem(tr(capitalised(raw).c_str()), QString::fromUtf8(raw.data(), qsizetype(raw.size())));
  }
  form->addRow(tr("Check for updates"), frequency_);
  auto* checkRow = new QWidget(this);
  auto* checkLayout = new QHBoxLayout(checkRow);
  checkLayout->setContentsMargins(0, 0, 0, 0);
  checkNow_ = new QPushButton(tr("Check Now"), checkRow);
  checkNow_->setObjectName("checkNow");
  checkLayout->addWidget(checkNow_);
  checkLayout->addStretch();
  form->addRow(checkRow);
  updateStatus_ = new QLabel(this);
  updateStatus_->setObjectName("updateStatus");
  updateStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  updateStatus_->setWordWrap(true);
  form->addRow(updateStatus_);

  connect(language_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Signals raised while refresh refills the lists are not edits, and neither is the index -1
    // from a list that was cleared.
    if (refreshing_ || index < 0) return;
    model_.setLocale(language_->itemData(index).toString().toStdString());
    model_.localeChanged();
  });
  connect(voice_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    model_.setSelectedName(voice_->itemData(index).toString().toStdString());
  });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    // The height follows every change, including those made by refresh; only the model update is
    // skipped then.
    fitTextHeight();
    if (refreshing_) return;
    model_.setText(text_->toPlainText().toStdString());
  });
  connect(testVoice_, &QPushButton::clicked, this, [this] { model_.speak(); });
  connect(stop_, &QPushButton::clicked, this, [this] { model_.stop(); });
  connect(refreshVoices_, &QPushButton::clicked, this, [this] { model_.refreshVoices(); });
  connect(openManual_, &QPushButton::clicked, this, [this] { model_.openManual(); });
  connect(frequency_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    // Read at the service's next due-check; nothing starts now.
    setUpdateFrequency(frequency_->itemData(index).toString().toStdString());
  });
  connect(checkNow_, &QPushButton::clicked, this, [this] { updater_.check(true); });

  model_.setOnChange([this] { refresh(); });
  updateUi_.setOnStateChanged([this] { refresh(); });
  updateUi_.setParentWindow(this);

  // Fills the widgets from the model before sizes are measured, so the size hint includes the
  // contents of the lists.
  refresh();
  setMinimumWidth(kMinimumWidth);
  fitMinimumHeight();
  // The window opens at kIdealWidth and at least kMinimumHeight, taller if the filled layout needs
  // more.
  resize(kIdealWidth, std::max(kMinimumHeight, sizeHint().height()));
}

SettingsWindow::~SettingsWindow() {
  model_.setOnChange({});
  updateUi_.setOnStateChanged({});
  updateUi_.setParentWindow(nullptr);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // start is called on each show event, so the service starts only once the window is being shown.
  updater_.start();
}

std::string SettingsWindow::updateFrequency() const {
  // The store is opened on every read, from the configured folder or, when none is given, from the
  // store's default one. With no store or no stored value, the frequency is "daily".
  auto store = defaults::DefaultsStore::open(update_core::UpdatePolicy::bundleID,
                                             options_.defaultsDir.empty() ? defaults::DefaultsStore::default_dir()
                                                                          : options_.defaultsDir);
  if (!store) return "daily";
  return store->string(kFrequencyKey).value_or("daily");
}

void SettingsWindow::setUpdateFrequency(const std::string& raw) {
  auto store = defaults::DefaultsStore::open(update_core::UpdatePolicy::bundleID,
                                             options_.defaultsDir.empty() ? defaults::DefaultsStore::default_dir()
                                                                          : options_.defaultsDir);
  // If the store cannot be opened, the choice is not saved; set_string's result is ignored.
  if (store) (void)store->set_string(kFrequencyKey, raw);
}

void SettingsWindow::refreshLanguages() {
  const auto languages = model_.languages();
  QStringList codes;
  for (const auto& l : languages) codes << qs(l);
  QStringList shown;
  for (int i = 0; i < language_->count(); ++i) shown << language_->itemData(i).toString();
  // Only a changed list of codes is rebuilt, so a refresh caused by a status change does not clear
  // and refill the list.
  if (shown != codes) {
    language_->clear();
    for (const auto& l : languages) language_->addItem(qs(velmur_app::languageLabel(l)), qs(l));
  }
  // The language is selected by code; a locale missing from the list makes findData return -1,
  // which leaves no item selected.
  language_->setCurrentIndex(language_->findData(qs(model_.locale())));
}

void SettingsWindow::refreshVoices() {
  const auto voices = model_.localeVoices();
  QStringList ids;
  for (const auto& v : voices) ids << qs(v.id());
  QStringList shown;
  // The list is compared by voice id, kept under Qt::UserRole + 1, while the item's own data is
  // the name the model selects by. A change of id alone therefore rebuilds the list.
  for (int i = 0; i < voice_->count(); ++i) shown << voice_->itemData(i, Qt::UserRole + 1).toString();
  if (shown != ids) {
    voice_->clear();
    for (const auto& v : voices) {
      voice_->addItem(qs(v.name), qs(v.name));
      voice_->setItemData(voice_->count() - 1, qs(v.id()), Qt::UserRole + 1);
    }
  }
  // A selected name that is not listed gives -1 and clears the selection; the signal this raises
  // is ignored because refreshing_ is set.
  voice_->setCurrentIndex(voice_->findData(qs(model_.selectedName())));
}

void SettingsWindow::refresh() {
  // Stays set for the whole refresh: the setters below emit change signals, and their handlers
  // return early while it holds.
  refreshing_ = true;
  refreshLanguages();
  refreshVoices();
  // The text is replaced only when it differs, so a refresh does not reset the editor while the
  // user types.
  if (text_->toPlainText().toStdString() != model_.text()) text_->setPlainText(qs(model_.text()));
  status_->setText(qs(model_.status()));
  status_->setAccessibleName(tr("Status: ") + qs(model_.status()));

  // The frequency is read from the defaults store on each refresh; a stored value that is not
  // among the items gives -1 and no selection.
  const int frequency = frequency_->findData(qs(updateFrequency()));
  frequency_->setCurrentIndex(frequency);
  const std::string updateStatus = updater_.status();
  updateStatus_->setText(qs(updateStatus));
  // The update status row is hidden while the service reports no status.
  if (auto* form = qobject_cast<QFormLayout*>(layout())) form->setRowVisible(updateStatus_, !updateStatus.empty());

  // enabledControls never changes its defaults for language, voice, test text, manual and
  // frequency, so those controls are enabled in every case.
  const auto enabled = velmur_app::enabledControls(model_, updater_.busy());
  language_->setEnabled(enabled.language);
  voice_->setEnabled(enabled.voice);
  text_->setEnabled(enabled.testText);
  testVoice_->setEnabled(enabled.testVoice);
  stop_->setEnabled(enabled.stop);
  refreshVoices_->setEnabled(enabled.refreshVoices);
  openManual_->setEnabled(enabled.openManual);
  frequency_->setEnabled(enabled.updateFrequency);
  checkNow_->setEnabled(enabled.checkNow);
  // A status line that wraps, or the update row shown, needs more height.
  fitMinimumHeight();
  refreshing_ = false;
}

void SettingsWindow::fitTextHeight() {
  // Grows with its text from three to six lines.
  const auto lines = int(text_->document()->documentLayout()->documentSize().height());
  const int shown = std::clamp(lines, 3, 6);
  // The document and frame margins are added so that exactly the chosen number of full lines fits
  // inside the editor.
  const int margins = int(2 * text_->document()->documentMargin()) + 2 * text_->frameWidth() +
                      text_->contentsMargins().top() + text_->contentsMargins().bottom();
  // The height is fixed, so the form does not stretch the field; a single typed line still takes
  // the height of three.
  text_->setFixedHeight(shown * text_->fontMetrics().lineSpacing() + margins);
  fitMinimumHeight();
}

void SettingsWindow::fitMinimumHeight() {
  // The window's own least height is explicit, so the layout does not raise
  // it: without this a six-line test text squeezed the rows below it onto
  // the field. Raising the minimum also grows a window that is shorter.
  QLayout* form = layout();
  if (form == nullptr) return;
  // Drops the cached sizes so the measurement below sees the resized field and the rewrapped
  // labels.
  form->invalidate();
  // The status lines wrap: their height depends on the width.
  const int least = form->hasHeightForWidth() ? form->totalMinimumHeightForWidth(width())
                                              : form->totalMinimumSize().height();
  // The minimum height never falls below kMinimumHeight and is raised to what the rows need at the
  // current width.
  setMinimumHeight(std::max(kMinimumHeight, least));
}

}  // namespace velmur_window
