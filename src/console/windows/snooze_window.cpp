/*
 * Shows and edits the warnings given before a power-off. A reply passes through DecideSnoozeFill,
 * which turns its slots into list positions, and Fill puts these into the controls. Narrow then
 * cuts the duration list to fit the alert time. OnChange opens the inputs, and OnSet reads them
 * back through Form and sends them. Unlike a cancelled edit that is undone from memory, OnCancel
 * asks the agent for its values again.
 */
#include "console/windows/snooze_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPainter>
#include <QPushButton>

#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr std::u16string_view kSnoozeHelpTopic = u"snooze.htm";

// Index of the item naming `minutes`, or `fallback` for any other text.
int IndexOf(std::u16string_view minutes, std::initializer_list<std::u16string_view> values, int fallback) {
  int i = 0;
  for (const std::u16string_view value : values) {
    if (platform::EqualsNoCase(minutes, value)) return i;
    ++i;
  }
  return fallback;
}

// The size test comes first so that a text shorter than the prefix fails. An empty prefix matches
// everything, which is why KeptSelection handles it separately.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Clearing drops the selection, and the first item added becomes the current one. Callers that
// want to keep a selection must read it beforehand.
void SetItems(QComboBox* list, const std::vector<std::u16string_view>& items) {
  list->clear();
  for (const std::u16string_view item : items) list->addItem(ToQ(item));
}

}  // namespace

// Slot 0 switches the idle alert and slot 2 holds its minutes; slot 1 switches the scheduled
// alert, with slots 3 and 4 for alert time and duration. Minutes of "3" in slot 2 give index 2, "3
// Mins"; unlisted text gives index 4, "5 Mins". A "no" ignores the minutes and takes the default
// positions. A switch that is neither yes nor no leaves its part empty.
SnoozeFill DecideSnoozeFill(const SnoozeSettingsTable& table) {
  SnoozeFill fill;
  const auto& s = table.slots;
  if (platform::EqualsNoCase(s[0], u"yes"))
    fill.idle = SnoozeFill::Idle{true, IndexOf(s[2], {u"1", u"2", u"3", u"4"}, 4)};
  else if (platform::EqualsNoCase(s[0], u"no"))
    fill.idle = SnoozeFill::Idle{false, 4};
  // In slot 4, "60" stands for the item "1 Hour" at index 4. Unlisted text selects index 1: "10
  // Mins" for the alert and "20 Mins" for the duration.
  if (platform::EqualsNoCase(s[1], u"yes"))
    fill.scheduled = SnoozeFill::Scheduled{true, IndexOf(s[3], {u"5", u"10", u"15", u"20", u"30"}, 1),
                                           IndexOf(s[4], {u"10", u"20", u"30", u"45", u"60"}, 1)};
  else if (platform::EqualsNoCase(s[1], u"no"))
    fill.scheduled = SnoozeFill::Scheduled{false, 1, 1};
  return fill;
}

// Works by position, not by comparing minutes, so the alert and duration arrays must stay aligned.
// Index 2, "15 Mins", drops two durations and starts at "30 Mins"; the last index leaves only "1
// Hour".
std::vector<std::u16string_view> NarrowedDurations(int alertIndex) {
  // A combo box without a selection reports -1, which gives the full list here.
  if (alertIndex < 0 || alertIndex >= static_cast<int>(kSnoozeDurationItems.size())) alertIndex = 0;
  return {kSnoozeDurationItems.begin() + alertIndex, kSnoozeDurationItems.end()};
}

// When the kept duration was cut away, 0 picks the shortest one left: "10 Mins" kept under an
// alert of "10 Mins" becomes "20 Mins".
int KeptSelection(const std::vector<std::u16string_view>& items, std::u16string_view kept) {
  if (kept.empty()) return 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (StartsWithNoCase(items[i], kept)) return static_cast<int>(i);
  return 0;
}

// The two frames: both from x 10 to 465. Their texts end a few pixels inside.
constexpr int kFrameLeft = 10, kFrameWidth = 455;
// 10 + 455 - 5 = 460, five pixels inside the right edge at 465.
constexpr int kFrameTextRight = kFrameLeft + kFrameWidth - 5;

SnoozeWindow::SnoozeWindow(SettingsServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  Place(new QGroupBox(this), kFrameLeft, 80, kFrameWidth, 115);
  Place(new QGroupBox(this), kFrameLeft, 205, kFrameWidth, 160);
  // The check box has the same y as its frame, so it sits on the frame's top edge like a title.
  c_.idleAlert = LeftTextBox(this, u"Enable notification alert for Power OFFs done upon idle :", 20, 80, 330, 20);
  c_.idleNotice = Place(new QComboBox(this), 200, 105, 70, 22);
  c_.scheduledAlert = LeftTextBox(this, u"Enable snooze alert for Scheduled Power OFFs :", 20, 205, 290, 20);
  c_.alertTime = Place(new QComboBox(this), 200, 230, 70, 22);
  c_.duration = Place(new QComboBox(this), 200, 300, 70, 22);
  SetItems(c_.idleNotice, {kIdleNoticeItems.begin(), kIdleNoticeItems.end()});
  SetItems(c_.alertTime, {kAlertTimeItems.begin(), kAlertTimeItems.end()});
  SetItems(c_.duration, {kSnoozeDurationItems.begin(), kSnoozeDurationItems.end()});
  // Wide enough for the longest item with the list's arrow.
  for (QComboBox* list : {c_.idleNotice, c_.alertTime, c_.duration}) {
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    list->resize(std::max(list->width(), list->sizeHint().width()), list->height());
  }
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 350, 380, 80, 25);
  c_.ok->setDefault(true);
  c_.change = Place(new QPushButton(QStringLiteral("Change"), this), 255, 380, 80, 25);
  // Set shares its place with Change, and Cancel with OK. SetReadOnly below hides the editing pair
  // before the window is first seen.
  c_.set = Place(new QPushButton(QStringLiteral("Set"), this), 255, 380, 80, 25);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 350, 380, 80, 25);
  SetReadOnly();

  // The clicked signal comes from the user only, not from setChecked, so Fill can tick a box
  // without unlocking its list.
  connect(c_.idleAlert, &QCheckBox::clicked, this, [this](bool on) { c_.idleNotice->setEnabled(on); });
  connect(c_.scheduledAlert, &QCheckBox::clicked, this, [this](bool on) {
    c_.alertTime->setEnabled(on);
    c_.duration->setEnabled(on);
  });
  // The activated signal is likewise sent only for a user's choice; Fill therefore has to call
  // Narrow itself.
  connect(c_.alertTime, &QComboBox::activated, this, [this] { Narrow(); });
  connect(c_.change, &QPushButton::clicked, this, [this] { OnChange(); });
  connect(c_.set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnOk(); });
}

void SnoozeWindow::Narrow() {
  // Read before SetItems empties the list and the current text with it.
  const std::u16string kept = FromQ(c_.duration->currentText());
  const std::vector<std::u16string_view> items = NarrowedDurations(c_.alertTime->currentIndex());
  SetItems(c_.duration, items);
  c_.duration->setCurrentIndex(KeptSelection(items, kept));
}

// Leaves the enabled state and the buttons alone; callers that want the window at rest call
// SetReadOnly as well.
void SnoozeWindow::Fill(const SnoozeSettingsTable& table) {
  table_ = table;
  // The full duration list again, keeping the selected duration.
  const QString kept = c_.duration->currentText();
  // The duration index from DecideSnoozeFill counts in the full list, so a list narrowed earlier
  // must be restored before it is used.
  SetItems(c_.duration, {kSnoozeDurationItems.begin(), kSnoozeDurationItems.end()});
  // findText gives -1 for a text that isn't there, and max turns that into the first item.
  c_.duration->setCurrentIndex(std::max(0, c_.duration->findText(kept)));
  const SnoozeFill fill = DecideSnoozeFill(table);
  if (fill.idle) {
    c_.idleAlert->setChecked(fill.idle->checked);
    c_.idleNotice->setCurrentIndex(fill.idle->notice);
  }
  if (fill.scheduled) {
    c_.scheduledAlert->setChecked(fill.scheduled->checked);
    c_.alertTime->setCurrentIndex(fill.scheduled->alert);
    c_.duration->setCurrentIndex(fill.scheduled->duration);
  }
  // Must come last, once both selections stand. Alert index 2 and duration index 3 select "15
  // Mins" and "45 Mins"; narrowing leaves 30 Mins, 45 Mins and 1 Hour, and "45 Mins" is selected
  // again at index 1.
  Narrow();
}

void SnoozeWindow::EnableInputs(bool enabled) {
  for (QWidget* input : std::initializer_list<QWidget*>{c_.idleAlert, c_.scheduledAlert, c_.idleNotice, c_.alertTime,
                                                        c_.duration})
    input->setEnabled(enabled);
}

void SnoozeWindow::SetReadOnly() {
  EnableInputs(false);
  c_.set->hide();
  c_.cancel->hide();
  c_.ok->show();
  c_.change->show();
}

// Only the stored table is emptied; the controls go on showing their last values.
void SnoozeWindow::Rest() {
  SetReadOnly();
  table_ = SnoozeSettingsTable{};
}

// True means that the exchange succeeded, even if the reply couldn't be parsed and the controls
// stayed as they were.
bool SnoozeWindow::Fetch() {
  std::u16string request;
  BuildOperationRequest(request, u"GetSnoozeSettings");
  const ExchangeResult result = services_.send(channels::SendGetSnoozeSettings, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (auto parsed = ParseSnoozeSettings(result.reply)) Fill(*parsed);
  return true;
}

void SnoozeWindow::Open() {
  std::u16string request;
  BuildOperationRequest(request, u"GetSnoozeSettings");
  // Sends the request itself instead of calling Fetch, because Fetch would run connectionLost on
  // failure, while here the window opens regardless.
  const ExchangeResult result = services_.send(channels::SendGetSnoozeSettings, request);
  if (result.ok())
    if (auto parsed = ParseSnoozeSettings(result.reply)) Fill(*parsed);
  // Also ends an edit that was still open when the window was last hidden.
  SetReadOnly();
  window()->show();
  window()->activateWindow();
}

void SnoozeWindow::ReloadSnoozeSettings() {
  SetReadOnly();
  Fetch();
}

// Gives the list texts as displayed, such as "15 Mins" or "1 Hour". Locked inputs are read too, so
// OnSet can lock them first.
SnoozeForm SnoozeWindow::Form() const {
  const auto check = [](const QCheckBox* box) { return box->isChecked() ? Check::kChecked : Check::kCleared; };
  return {.idleAlert = check(c_.idleAlert),
          .schedulerAlert = check(c_.scheduledAlert),
          .idleTimeout = FromQ(c_.idleNotice->currentText()),
          .schedulerTimeout = FromQ(c_.alertTime->currentText()),
          .snoozeTimeout = FromQ(c_.duration->currentText())};
}

void SnoozeWindow::OnChange() {
  c_.ok->hide();
  c_.change->hide();
  c_.set->show();
  c_.cancel->show();
  c_.idleAlert->setEnabled(true);
  c_.scheduledAlert->setEnabled(true);
  // A list is usable only while its box is ticked, the same rule the clicked handlers keep from
  // here on.
  c_.idleNotice->setEnabled(c_.idleAlert->isChecked());
  c_.alertTime->setEnabled(c_.scheduledAlert->isChecked());
  c_.duration->setEnabled(c_.scheduledAlert->isChecked());
}

void SnoozeWindow::OnSet() {
  EnableInputs(false);
  c_.set->hide();
  c_.cancel->hide();
  std::u16string request;
  BuildSnoozeRequest(request, Form());
  const ExchangeResult result = services_.send(channels::SendApplySnoozeSettings, request);
  // A failed exchange counts as refused from the start. After a delivered request, only a parsed
  // status of "failure" does.
  bool refused = !result.ok();
  if (result.ok())
    if (auto response = ParseResponse(result.reply)) refused = platform::EqualsNoCase(response->status(), u"failure");
  if (refused) {
    Warn(services_, window(), kUnableToSetText, kErrorCaption);
    // Puts the agent's values back in place of the rejected ones.
    ReloadSnoozeSettings();
    Fetch();
  }
  // Unlike the security window, this one stays open after Set, at rest with its inputs locked.
  c_.ok->show();
  c_.change->show();
}

void SnoozeWindow::OnCancel() { ReloadSnoozeSettings(); }

void SnoozeWindow::OnOk() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
}

// Hides first, so the user isn't left looking at the window while the request blocks. The fetch
// replaces unsaved edits with the agent's values.
void SnoozeWindow::OnCloseBox() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
  if (Fetch()) SetReadOnly();
}

void SnoozeWindow::OnCommand(int command) {
  // Fetch alone doesn't lock the inputs, so a refresh during editing renews the values and editing
  // goes on.
  if (command == kSnoozeRefreshCommand) Fetch();
  if (command == kSnoozeHelpCommand && services_.help) services_.help(kSnoozeHelpTopic);
}

const std::vector<PaintedText>& SnoozeWindow::Texts() {
  const QColor note(133, 33, 33), idle(33, 133, 33), scheduled(0, 110, 245), grey(90, 90, 90);
  // Built once, at the first call, and shared by later paints; the returned reference stays valid
  // until the program ends.
  static const std::vector<PaintedText> texts = {
      {u"Note : User will get an alert message, for the 'alert time' minutes", 80, 30, note},
      {u"before powering off the system.", 115, 50, note},
      {u"Notification Alert Time : ", 65, 110, idle, kFrameTextRight},
      {u"Snooze Alert Time       : ", 65, 235, scheduled, kFrameTextRight},
      {u"Snooze Duration         : ", 65, 305, scheduled, kFrameTextRight},
      {u"(This time out is for power off's that happen when system is idle for", 25, 140, grey, kFrameTextRight},
      {u" predefined duration of idleness.)", 25, 160, grey, kFrameTextRight},
      {u"(This time out is for power off's that are scheduled to happen on the system.)", 25, 265, grey,
       kFrameTextRight},
      {u"(On alert, user can snooze the power off activity, for configured duration.)", 25, 335, grey,
       kFrameTextRight}};
  return texts;
}

void SnoozeWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  PaintPicture(painter, 1076, QRect(15, 5, 41, 65));
  PaintTexts(painter, Texts());
}

}  // namespace zlv::console
