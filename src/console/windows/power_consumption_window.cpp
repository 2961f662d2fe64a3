/*
 * Shows the power figures of the computer and its monitor and lets the user enter them or have
 * them generated. The state lives in view_: a fetched table fills it, ShowView writes it to the
 * controls, and ReadFields takes the typed texts back before anything is computed or saved.
 * EditSettings opens the controls; Save and Cancel close them again and then fetch what the agent
 * holds. The last fetched table stays in last_, from which the save request is built.
 */
#include "console/windows/power_consumption_window.h"


#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr int kEditSettingsId = 1031;
constexpr int kSaveId = 1032;
constexpr int kCancelId = 1033;
constexpr int kOkId = 1034;

QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

// Decides whether the monitor has settings of its own: for these two system types, in upper or
// lower case, automatic mode hides the monitor group.
bool MonitorWithinComputer(std::u16string_view systemType) {
  return platform::EqualsNoCase(systemType, u"Inbuilt") || platform::EqualsNoCase(systemType, u"Branded");
}

QLabel* Label(QWidget* parent, const char16_t* text, int x, int y, bool bold = false) {
  auto* label = new QLabel(Q(text), parent);
  label->move(x, y);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  label->adjustSize();
  return label;
}

QLineEdit* WattsEdit(QWidget* parent, int x, int y) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(x, y, 70, 22);
  edit->setMaxLength(static_cast<int>(kWattsFieldChars));
  return edit;
}

}  // namespace

PowerConsumptionWindow::PowerConsumptionWindow(PowerConsumptionContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
  auto* details = new QGroupBox(QStringLiteral("Power Consumption Details"), this);
  details->setGeometry(10, 5, 474, 420);

  manual_ = new QRadioButton(QStringLiteral("Manual Entry"), this);
  manual_->setGeometry(40, 30, 140, 22);
  auto_ = new QRadioButton(QStringLiteral("Auto Generate"), this);
  auto_->setGeometry(220, 30, 140, 22);

  monitorGroup_ = new QGroupBox(this);
  monitorGroup_->setGeometry(20, 58, 454, 122);
  Label(monitorGroup_, u"Monitor Type", 15, 14);
  type_ = new QComboBox(monitorGroup_);
  type_->setGeometry(110, 10, 100, 24);
  Label(monitorGroup_, u"Monitor Size", 230, 14);
  size_ = new QComboBox(monitorGroup_);
  size_->setGeometry(325, 10, 100, 24);
  Label(monitorGroup_, u"Monitor Power Consumption :", 15, 48, true);
  Label(monitorGroup_, u"Powered ON", 15, 84);
  fields_[kMonitorOnField] = WattsEdit(monitorGroup_, 110, 80);
  Label(monitorGroup_, u"Watts", 185, 84);
  Label(monitorGroup_, u"Powered OFF", 230, 84);
  fields_[kMonitorOffField] = WattsEdit(monitorGroup_, 325, 80);
  Label(monitorGroup_, u"Watts", 400, 84);
  // The note is a child of the window, not of the monitor group, so it can still be seen when the
  // group is hidden.
  note_ = new QLabel(Q(kInbuiltNoteText), this);
  note_->setGeometry(35, 105, 430, 22);
  note_->hide();

  rows_ = new QTreeWidget(this);
  rows_->setGeometry(20, 190, 454, 95);
  rows_->setRootIsDecorated(false);
  rows_->setSelectionBehavior(QAbstractItemView::SelectRows);
  rows_->setHeaderLabels({QStringLiteral("Description"), QStringLiteral("Value")});
  rows_->setColumnWidth(0, 200);
  rows_->setAccessibleName(QStringLiteral("Events Graph Settings List1"));

  Label(this, u"CPU Power Consumption :", 30, 298, true);
  const struct {
    WattsField field;
    const char16_t* label;
    int x, y;
  } cpu[] = {{kCpuMaxField, u"Maximum", 40, 330},
             {kCpuIdleField, u"Idle", 260, 330},
             {kCpuStandbyField, u"Standby", 40, 365},
             {kCpuOffField, u"Powered OFF", 260, 365}};
  // Each row is laid out from its label's x: "Maximum" at 40 puts its field at 135 and its unit at
  // 210. The labels sit 4 pixels lower than the field so that the texts line up.
  for (const auto& c : cpu) {
    Label(this, c.label, c.x, c.y + 4);
    fields_[c.field] = WattsEdit(this, c.x + 95, c.y);
    Label(this, u"Watts", c.x + 170, c.y + 4);
  }

  edit_ = new QPushButton(QStringLiteral("Edit Settings"), this);
  edit_->setGeometry(140, 440, 100, 30);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setGeometry(260, 440, 100, 30);
  // Cancel lies exactly over Edit Settings, and Save over OK. SetEditButtons shows one pair and
  // hides the other, so a button that moves must take its partner along.
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setGeometry(140, 440, 100, 30);
  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setGeometry(260, 440, 100, 30);

  connect(edit_, &QPushButton::clicked, this, [this] { EditSettings(); });
  connect(save_, &QPushButton::clicked, this, [this] { Save(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(ok_, &QPushButton::clicked, this, [this] { Ok(); });
  // The radio buttons use clicked, which setChecked does not emit. ShowView can therefore set them
  // without starting another fetch.
  connect(manual_, &QRadioButton::clicked, this, [this] { ManualEntry(); });
  connect(auto_, &QRadioButton::clicked, this, [this] { AutoGenerate(); });
  connect(type_, &QComboBox::currentIndexChanged, this, [this](int) {
    // ShowView empties and refills this list, which emits the same signal; without the guard it
    // would call itself again halfway through and change view_ while reading it.
    if (showing_) return;
    // The typed texts go into view_ first, because ShowView below writes every field from view_
    // and would otherwise drop them.
    ReadFields();
    SelectMonitorType(U(type_->currentText()), view_);
    ShowView();
  });
  connect(size_, &QComboBox::currentIndexChanged, this, [this](int) {
    if (showing_) return;
    ReadFields();
    SelectMonitorSize(U(size_->currentText()), view_);
    ShowView();
  });
  for (std::size_t i = 0; i < kWattsFields; ++i) {
    const auto f = static_cast<WattsField>(i);
    // textEdited comes from the user's typing and not from setText, so the texts that ShowView and
    // Save write are not checked here.
    connect(fields_[i], &QLineEdit::textEdited, this, [this, f](const QString&) { OnFieldEdited(f); });
  }
  ShowReadOnly();
}

QPushButton* PowerConsumptionWindow::button(int id) const {
  switch (id) {
    case kEditSettingsId: return edit_;
    case kSaveId: return save_;
    case kCancelId: return cancel_;
    case kOkId: return ok_;
    default: return nullptr;
  }
}

// isHidden tells whether the button itself was hidden, not whether it is on the screen, so the
// answer holds even while the whole window is not shown.
bool PowerConsumptionWindow::editing() const { return !save_->isHidden(); }

SavingsInputs PowerConsumptionWindow::Inputs() const {
  return {view_.watts, view_.systemType, U(type_->currentText())};
}

void PowerConsumptionWindow::ShowView() {
  // The flag must stay set until the last list has been filled and must be cleared on the way out.
  // An early return between the two would leave both monitor lists without effect.
  showing_ = true;
  manual_->setChecked(view_.manualEntry);
  auto_->setChecked(!view_.manualEntry);
  type_->clear();
  for (const auto& item : view_.typeItems) type_->addItem(Q(item));
  // findText gives -1 for a text that is not in the list, and index -1 leaves the list with no
  // choice.
  type_->setCurrentIndex(type_->findText(Q(view_.type)));
  size_->clear();
  for (const auto& item : view_.sizeItems) size_->addItem(Q(item));
  size_->setCurrentIndex(size_->findText(Q(view_.size)));
  for (std::size_t i = 0; i < kWattsFields; ++i) fields_[i]->setText(Q(view_.fields[i]));
  monitorGroup_->setVisible(view_.monitorShown);
  note_->setVisible(view_.inbuiltNote);
  rows_->clear();
  for (const auto& row : view_.rows) {
    // The tree given to the constructor takes the item in and owns it; the clear() above deletes
    // the items of the previous call.
    auto* item = new QTreeWidgetItem(rows_);
    item->setText(0, Q(row.name));
    item->setText(1, Q(row.value));
  }
  showing_ = false;
}

// Takes in the watts texts and the entry mode. Monitor type and size are left out, because the
// list handlers pass them to view_ when they change.
void PowerConsumptionWindow::ReadFields() {
  for (std::size_t i = 0; i < kWattsFields; ++i) view_.fields[i] = U(fields_[i]->text());
  view_.manualEntry = manual_->isChecked();
}

void PowerConsumptionWindow::FillPowerConsumptionPage(const PowerConsumptionTable& table) {
  last_ = table;
  // The full name is needed to reach the free function that fills view_; the bare name would mean
  // this method.
  zlv::console::FillPowerConsumptionPage(table, view_);
  ShowView();
}

void PowerConsumptionWindow::DisablePowerConsumptionFields() {
  for (QWidget* w : {static_cast<QWidget*>(manual_), static_cast<QWidget*>(auto_), static_cast<QWidget*>(type_),
                     static_cast<QWidget*>(size_)})
    w->setEnabled(false);
  for (QLineEdit* edit : fields_) edit->setEnabled(false);
}

void PowerConsumptionWindow::SetEditButtons(bool editing) {
  cancel_->setVisible(editing);
  save_->setVisible(editing);
  edit_->setVisible(!editing);
  ok_->setVisible(!editing);
}

// Hiding the group also hides the lists and watts fields inside it. The two radio buttons belong
// to the window, so they stay in sight and are just enabled or disabled.
void PowerConsumptionWindow::SetMonitorControls(bool shown, bool enabled) {
  monitorGroup_->setVisible(shown);
  for (QWidget* w : {static_cast<QWidget*>(manual_), static_cast<QWidget*>(auto_), static_cast<QWidget*>(type_),
                     static_cast<QWidget*>(size_), static_cast<QWidget*>(fields_[kMonitorOnField]),
                     static_cast<QWidget*>(fields_[kMonitorOffField])})
    w->setEnabled(enabled);
}

void PowerConsumptionWindow::ShowReadOnly() {
  DisablePowerConsumptionFields();
  SetEditButtons(false);
}

void PowerConsumptionWindow::Warn(std::u16string_view text, std::u16string_view caption) {
  // With no prompter the message is dropped, but the caller's other steps, such as clearing a bad
  // field, still take place.
  if (!context_.prompter) return;
  MessageBox box;
  box.owner = this;
  box.text = text;
  box.caption = caption;
  box.icon = BoxIcon::kExclamation;
  context_.prompter->Message(box);
}

void PowerConsumptionWindow::OnFieldEdited(WattsField f) {
  const std::u16string text = U(fields_[f]->text());
  // A notice means that the text is not accepted. The field and its copy in view_ are emptied
  // together, so a later ShowView cannot bring the rejected text back.
  if (const auto notice = DecimalInputNotice(CheckDecimalInput(text))) {
    Warn(notice->text, notice->caption);
    fields_[f]->clear();
    fields_[f]->setFocus();
    view_.fields[f].clear();
    return;
  }
  view_.fields[f] = text;
}

// The result speaks of the exchange alone: a reply that arrives but does not parse changes nothing
// and still gives true. Without `refill` the reply is not looked at.
bool PowerConsumptionWindow::Fetch(std::u16string_view operation, bool refill) {
  std::u16string request;
  BuildOperationRequest(request, operation);
  const ExchangeResult reply = context_.link->Exchange(channels::SendGetPowerConsumptionData, request, -1);
  if (!reply.ok()) return false;
  if (refill) {
    if (const auto table = ParsePowerConsumptionData(reply.reply)) FillPowerConsumptionPage(*table);
  }
  return true;
}

void PowerConsumptionWindow::EditSettings() {
  const bool manual = manual_->isChecked();
  // Cancel needs the mode in which editing began, and by then the radio buttons may have changed.
  manualMode_ = manual;
  if (manual) {
    SetMonitorControls(true, true);
    // SetMonitorControls has already enabled the two monitor fields, so the loop starts at
    // kCpuMaxField and relies on the CPU fields running from there to the end.
    for (std::size_t i = kCpuMaxField; i < kWattsFields; ++i) fields_[i]->setEnabled(true);
  } else {
    // In automatic mode the watts stay locked. The user may choose a monitor type and size if the
    // monitor is separate from the computer, and may switch the mode in either case.
    const bool within = MonitorWithinComputer(view_.systemType);
    monitorGroup_->setVisible(!within);
    type_->setEnabled(!within);
    size_->setEnabled(!within);
    for (QLineEdit* edit : fields_) edit->setEnabled(false);
    manual_->setEnabled(true);
    auto_->setEnabled(true);
  }
  SetEditButtons(true);
}

void PowerConsumptionWindow::ManualEntry() {
  // The fetch comes first: filling the page sets the group's visibility from the reply, and the
  // lines below then open the controls. When the exchange fails the controls stay as they are.
  if (!Fetch(u"GetManualPowerConsumptionData", true)) {
    if (onConnectionLost) onConnectionLost();
    return;
  }
  SetMonitorControls(true, true);
  for (std::size_t i = kCpuMaxField; i < kWattsFields; ++i) fields_[i]->setEnabled(true);
}

void PowerConsumptionWindow::AutoGenerate() {
  if (!Fetch(u"GetAutoPowerConsumptionData", true)) {
    if (onConnectionLost) onConnectionLost();
    return;
  }
  if (MonitorWithinComputer(view_.systemType))
    monitorGroup_->hide();
  else
    SetMonitorControls(true, true);
  // This has to follow SetMonitorControls, which enables the two monitor watts fields along with
  // the lists. Generated figures are not for typing.
  for (QLineEdit* edit : fields_) edit->setEnabled(false);
}

void PowerConsumptionWindow::Save() {
  ReadFields();
  const SaveCheck check = CheckPowerConsumptionSave(view_);
  // The check hands back the field texts along with its verdict. They go into both view_ and the
  // controls, so that the user sees what will be sent.
  view_.fields = check.fields;
  for (std::size_t i = 0; i < kWattsFields; ++i) fields_[i]->setText(Q(view_.fields[i]));
  // Notices do not by themselves stop the save: when `proceed` is set, the user sees them and the
  // request still goes out.
  for (const Notice& notice : check.notices) {
    if (check.focus) fields_[*check.focus]->setFocus();
    Warn(notice.text, notice.caption);
  }
  if (!check.proceed) return;

  DisablePowerConsumptionFields();
  std::u16string request;
  BuildPowerConsumptionRequest(request, FormOf(view_), last_);
  const ExchangeResult reply = context_.link->Exchange(channels::SendApplyPowerConsumptionData, request, -1);
  // Just a lost connection ends the save here. Another failed exchange leaves `response` empty and
  // is treated below like a refusal by the agent.
  if (!reply.ok() && IsConnectionLost(reply.status)) {
    if (onConnectionLost) onConnectionLost();
    return;
  }
  const auto response = reply.ok() ? ParseResponse(reply.reply) : std::nullopt;
  // The operation is chosen before the refill, because filling the page can set the radio buttons
  // anew.
  const std::u16string_view fetch =
      manual_->isChecked() ? u"GetManualPowerConsumptionData" : u"GetAutoPowerConsumptionData";
  if (response && platform::EqualsNoCase(response->status(), u"Success")) {
    SetEditButtons(false);
    if (context_.pause) context_.pause(kAfterSavePause);
    // A failed fetch only leaves the window as it is.
    Fetch(fetch, true);
    if (onApplied) onApplied();
    return;
  }
  // Not applied: say so and show the figures the agent holds.
  Warn(kUnableToSetText, kUnableToSetCaption);
  SetEditButtons(false);
  if (!Fetch(fetch, true) && onConnectionLost) onConnectionLost();
}

void PowerConsumptionWindow::Cancel() {
  DisablePowerConsumptionFields();
  SetEditButtons(false);
  // Uses the mode stored by EditSettings. If editing began in manual mode and the user then
  // clicked Auto Generate, the manual figures are fetched again.
  if (!Fetch(manualMode_ ? u"GetManualPowerConsumptionData" : u"GetAutoPowerConsumptionData", true)) {
    if (onConnectionLost) onConnectionLost();
    return;
  }
  if (onDone) onDone();
}

void PowerConsumptionWindow::Ok() {
  if (onDone) onDone();
}

}  // namespace zlv::console
