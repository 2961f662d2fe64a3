/*
 * Runs the power scheme window: it builds the controls on the shell's widgets, fills them from the
 * agent's tables, and turns the user's commands into requests. A request goes out through one
 * sending helper; its reply is parsed into the shell's tables, and the fill hooks then carry the
 * table to this window and to whoever else has joined the hook. The window is either read-only or
 * editable, and the two state methods decide which of the overlapping buttons can be used. A
 * shared flag mutes the handlers while code changes the controls. The time lists depend on one
 * another, so a longer step starts at the row picked in the shorter one.
 */
#include "console/windows/scheme_window.h"

#include <QMenu>
#include <QMenuBar>

#include "common/install_path.h"
#include "console/client/name_choice.h"
#include "console/windows/policy_window.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using namespace scheme_ids;

// The length is passed explicitly because a string view need not end in a null character.
QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

// The widgets made by these helpers are owned by their Qt parent, so nothing here deletes them.
QLabel* Label(QWidget* parent, const char* text, int x, int y, int w, int h = 20) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(x, y, w, h);
  return label;
}
QPushButton* Button(QWidget* parent, const char* text, int x, int y, int w, int h = 26) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setGeometry(x, y, w, h);
  return button;
}
QComboBox* Combo(QWidget* parent, int x, int y, int w) {
  auto* combo = new QComboBox(parent);
  combo->setGeometry(x, y, w, 24);
  combo->setMaxVisibleItems(12);
  return combo;
}
QCheckBox* Box(QWidget* parent, const char* text, int x, int y, int w) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setGeometry(x, y, w, 22);
  return box;
}

// Any other text, an empty slot included, counts as no.
bool IsYes(std::u16string_view text) { return platform::EqualsNoCase(text, u"yes"); }

// Empties `combo` and fills it with `entries` from `from` on.
void Refill(QComboBox* combo, const std::vector<std::u16string>& entries, int from = 0) {
  // After a refill from a row above 0, the combo's own rows no longer equal rows of the time list:
  // entry `from` becomes row 0. A negative `from`, as given by a combo without a selection, starts
  // at the beginning, and one past the end leaves the combo empty.
  combo->clear();
  for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < entries.size(); ++i)
    combo->addItem(Q(entries[i]));
}
void Only(QComboBox* combo, std::u16string_view entry) {
  combo->clear();
  combo->addItem(Q(entry));
  combo->setCurrentIndex(0);
}
// Selects the entry equal to `text`, else the first entry.
void Reselect(QComboBox* combo, const QString& text) {
  // When the earlier choice has been cut from a narrowed list, the first entry takes over, which
  // is the shortest time still allowed. Index -1 is for an empty combo.
  const int index = combo->findText(text, Qt::MatchExactly);
  combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}
// Selects the first entry that begins with `text`, else the first entry.
void ReselectPrefix(QComboBox* combo, const QString& text) {
  // An empty text is a prefix of everything and would match by accident, so it is treated as not
  // found.
  const int index = text.isEmpty() ? -1 : combo->findText(text, Qt::MatchStartsWith);
  combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}
// Gives the row in the full time list, which differs from the combo's row once the combo was
// filled from a later start. "Disabled" is in no time list and gives -1.
int IndexIn(TimeList list, const QString& entry) {
  const auto& entries = TimeEntries(list);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (Q(entries[i]) == entry) return static_cast<int>(i);
  return -1;
}
int NeverIndex(TimeList list) { return static_cast<int>(TimeEntries(list).size()) - 1; }

Check CheckOf(const QAbstractButton* box) { return box->isChecked() ? Check::kChecked : Check::kCleared; }

}  // namespace

// The order matters. The pages must exist before the policy window's callbacks can read the policy
// combo, policy_ must exist before JoinHooks installs a hook that uses it, and the defaults can be
// set only on built controls.
SchemeWindow::SchemeWindow(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter)
    : shell_(shell), link_(link), prompter_(prompter) {
  window_ = shell.windows().Window(WindowId::kPowerScheme);
  pages_[0] = shell.windows().Widget(WindowId::kSchemeBrightnessTab);
  pages_[1] = shell.windows().Widget(WindowId::kSchemePowerOptionsTab);
  pages_[2] = shell.windows().Widget(WindowId::kSchemeProcessorTab);
  BuildFrame();
  BuildDisplayPage();
  BuildPowerOptionsPage();
  BuildProcessorPage();
  policy_ = std::make_unique<PolicyWindow>(shell, link, prompter);
  policy_->pickedPolicy = [this] { return U(c.policyList->currentText()); };
  // The names come from the combo, so the leading "(None)" is among them.
  policy_->policyNames = [this] {
    std::vector<std::u16string> names;
    for (int i = 0; i < c.policyList->count(); ++i) names.push_back(U(c.policyList->itemText(i)));
    return names;
  };
  policy_->policyCreated = [this](const std::u16string& name) {
    // A failure here is the policy window's to report.
    if (!FetchPolicies(true)) return false;
    // MatchFixedString ignores case, so the new policy is found even if the agent returns its name
    // in another case.
    const int index = c.policyList->findText(Q(name), Qt::MatchFixedString);
    if (index >= 0) c.policyList->setCurrentIndex(index);
    c.policyEdit->setEnabled(true);
    c.policyDelete->setEnabled(true);
    return true;
  };
  JoinHooks();
  ResetToDefaults();
  SetSchemeWindowReadOnly();
  SwitchTab(0);
}

// Defined here, where PolicyWindow is a complete type, as the unique_ptr needs in order to delete
// it.
SchemeWindow::~SchemeWindow() = default;

// ---------------------------------------------------------------------------
// Controls

void SchemeWindow::BuildFrame() {
  QWidget* client = window_->client();
  // The menu bar: "&Create" with "&New Scheme..", then "&Help" and "&Refresh".
  QMenuBar* bar = window_->menuBar();
  bar->setFixedHeight(kMenuBarHeight);
  QMenu* create = bar->addMenu(QStringLiteral("&Create"));
  c.newSchemeItem = create->addAction(QStringLiteral("&New Scheme.."));
  c.helpItem = bar->addAction(QStringLiteral("&Help"));
  c.refreshItem = bar->addAction(QStringLiteral("&Refresh"));
  for (const auto& [action, id] : {std::pair{c.newSchemeItem, kNewScheme}, {c.helpItem, kHelp},
                                   {c.refreshItem, kRefresh}}) {
    // Each lambda captures its own copy of the id, since the loop's binding is gone by the time
    // the signal fires. The loops further down do the same.
    const int command = id;
    QObject::connect(action, &QAction::triggered, window_, [this, command] { FrameCommand(command); });
  }
  // The menu bar takes its height from the window, so that height is added to keep the client area
  // whole.
  window_->setFixedSize(client->width(), client->height() + kMenuBarHeight);

  c.schemeGroup = new QGroupBox(QStringLiteral("Select Power Scheme :"), client);
  c.schemeGroup->setGeometry(13, 8, 532, 70);
  c.schemeList = Combo(c.schemeGroup, 20, 30, 260);
  // QComboBox::activated fires for the user's choice and not for setCurrentIndex, so filling the
  // combo does not send a query for the scheme.
  QObject::connect(c.schemeList, &QComboBox::activated, c.schemeList, [this] { FrameCommand(kSchemeList); });
  // This group lies exactly over the scheme list's group; a new scheme hides one and shows the
  // other.
  c.newNameGroup = new QGroupBox(QStringLiteral("Enter New Power Scheme Name :"), client);
  c.newNameGroup->setGeometry(13, 8, 532, 70);
  c.newName = new QLineEdit(c.newNameGroup);
  c.newName->setGeometry(20, 30, 260, 24);
  c.newName->setMaxLength(32);
  // textEdited is not emitted by clear(), so OnNewNameEdited can empty the field without calling
  // itself again.
  QObject::connect(c.newName, &QLineEdit::textEdited, c.newName, [this] { OnNewNameEdited(); });
  c.deleteScheme = Button(client, "Delete Scheme", 410, 37, 120);

  c.tabs = new QTabBar(client);
  c.tabs->setGeometry(13, 92, 532, 28);
  c.tabs->setDrawBase(false);
  for (const char* page : {"Display Control", "Poweroff Options", "General"}) c.tabs->addTab(QString::fromUtf8(page));
  // A click on the tab that is already current does not emit currentChanged, yet it must still
  // count as a tab command, because that is what enables "Save" for a new scheme. When the click
  // does change the tab, the command runs twice, and the second run changes nothing more.
  QObject::connect(c.tabs, &QTabBar::tabBarClicked, c.tabs, [this](int index) {
    if (index >= 0) c.tabs->setCurrentIndex(index);
    FrameCommand(kTabControl);
  });
  // Catches tab changes made without a click, such as by keyboard. The flag mutes the change that
  // SwitchTab makes itself.
  QObject::connect(c.tabs, &QTabBar::currentChanged, c.tabs, [this] {
    if (!filling_) FrameCommand(kTabControl);
  });
  auto* pageFrame = new QFrame(client);
  pageFrame->setFrameShape(QFrame::StyledPanel);
  pageFrame->setGeometry(11, 118, 536, 369);
  // The frame is created after its siblings and would otherwise be drawn over them.
  pageFrame->lower();

  const int y = 500;
  // "Edit Settings" and "Cancel" share one place, and "Save and Apply", "Save" and "Apply" share
  // another. Code that shows one of them must hide the others of its group.
  c.editSettings = Button(client, "Edit Settings", 13, y, 110);
  c.cancel = Button(client, "Cancel", 13, y, 110);
  c.saveAndApply = Button(client, "Save and Apply", 315, y, 110);
  c.save = Button(client, "Save", 315, y, 110);
  c.apply = Button(client, "Apply", 315, y, 110);
  c.ok = Button(client, "OK", 435, y, 110);
  for (const auto& [button, id] : {std::pair{c.deleteScheme, kDeleteScheme}, {c.editSettings, kEditSettings},
                                   {c.cancel, kCancel}, {c.saveAndApply, kSaveAndApply}, {c.save, kSave},
                                   {c.apply, kApply}, {c.ok, kOk}}) {
    const int command = id;
    QObject::connect(button, &QPushButton::clicked, button, [this, command] { FrameCommand(command); });
  }
  for (QWidget* hidden : std::initializer_list<QWidget*>{c.newNameGroup, c.cancel, c.saveAndApply, c.save, c.apply})
    hidden->hide();
  // The close box takes the path of "OK", so it also asks for the refresh, and it works while the
  // "OK" button is disabled for editing.
  window_->onClose = [this] { FrameCommand(kOk); };
  window_->onCommand = [this](int id) {
    if (id == 2) FrameCommand(kOk);
  };
}

void SchemeWindow::BuildDisplayPage() {
  QWidget* page = pages_[0];
  Label(page, "IF THE System IS IDLE ...", 16, 10, 300)->setStyleSheet(QStringLiteral("font-weight: bold;"));
  const auto slider = [page](const char* title, int y) {
    Label(page, title, 30, y, 260);
    auto* bar = new QSlider(Qt::Horizontal, page);
    bar->setGeometry(290, y - 2, 200, 26);
    // Nine positions, 0 to 8, matching the range that BrightnessPosition searches.
    bar->setRange(0, 8);
    bar->setPageStep(1);
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setTickInterval(1);
    Label(page, "Min", 284, y + 22, 40);
    Label(page, "Max", 476, y + 22, 40);
    return bar;
  };
  c.workingBrightness = slider("System's Working Brightness Level", 44);
  c.idleBrightness = slider("System's Idle Brightness Level", 100);
  // Only the user's own moves (mouse or keys) give up a kept level.
  QObject::connect(c.workingBrightness, &QSlider::actionTriggered, c.workingBrightness,
                   [this](int) { keptWorking_.reset(); });
  QObject::connect(c.idleBrightness, &QSlider::actionTriggered, c.idleBrightness, [this](int) { keptIdle_.reset(); });
  Label(page, "Dim Monitor Brightness", 30, 170, 240);
  c.dim = Combo(page, 290, 167, 200);
  Label(page, "Turn Off Monitor", 30, 210, 240);
  c.monitorOff = Combo(page, 290, 207, 200);
  Label(page, "Lock Screen", 30, 250, 240);
  c.lock = Combo(page, 290, 247, 200);
  Label(page, "(From Monitor Turn Off time)", 30, 270, 240)->setStyleSheet(QStringLiteral("color: grey;"));
  c.disableScreenSaver = Box(page, "Disable Screen Saver", 30, 310, 300);
  for (const auto& [combo, id] : {std::pair{c.dim, kDimList}, {c.monitorOff, kMonitorOffList}, {c.lock, kLockList}}) {
    const int command = id;
    QObject::connect(combo, &QComboBox::activated, combo, [this, command] { DisplayCommand(command); });
  }
  // Until the first fill the three lists hold one entry, so reading their text gives "Never" and
  // not an empty string.
  for (QComboBox* combo : {c.dim, c.monitorOff, c.lock}) Only(combo, kNever);
}

void SchemeWindow::BuildPowerOptionsPage() {
  QWidget* page = pages_[1];
  Label(page, "IF THE System IS IDLE ...", 16, 6, 300)->setStyleSheet(QStringLiteral("font-weight: bold;"));
  Label(page, "Turn Off Hard Disk :", 30, 30, 160);
  c.hardDisk = Combo(page, 190, 27, 150);
  Label(page, "Log Off :", 30, 58, 160);
  c.logOff = Combo(page, 190, 55, 150);
  // Both radio buttons have the page as their parent, so Qt makes them exclusive without a button
  // group.
  c.standbyRadio = new QRadioButton(QStringLiteral("Standby / Hibernate"), page);
  c.standbyRadio->setGeometry(30, 88, 170, 22);
  c.standbyGroup = new QGroupBox(page);
  c.standbyGroup->setGeometry(200, 80, 316, 66);
  Label(c.standbyGroup, "Standby :", 10, 8, 90);
  c.standby = Combo(c.standbyGroup, 110, 5, 150);
  Label(c.standbyGroup, "Hibernate :", 10, 36, 90);
  c.hibernate = Combo(c.standbyGroup, 110, 33, 150);
  c.shutdownRadio = new QRadioButton(QStringLiteral("Shutdown:"), page);
  c.shutdownRadio->setGeometry(30, 150, 170, 22);
  c.shutdown = Combo(page, 310, 149, 150);
  c.shutdown->hide();

  auto* doNot = new QGroupBox(QStringLiteral("Do not Poweroff"), page);
  doNot->setGeometry(16, 176, 500, 84);
  c.downloads = Box(doNot, "Over any active copy/delete/download activity", 10, 18, 400);
  c.printer = Box(doNot, "Over any connected printer in 'ON' state", 10, 38, 400);
  c.cpuAbove = Box(doNot, "If CPU utilization is above", 10, 58, 200);
  c.threshold = Combo(doNot, 210, 57, 56);
  Label(doNot, "%", 270, 59, 14);
  // The row number equals the percentage, so setCurrentIndex(10) here and elsewhere selects "10".
  for (int i = 0; i <= 99; ++i) c.threshold->addItem(QString::number(i));
  c.threshold->setCurrentIndex(10);
  auto* before = new QGroupBox(QStringLiteral("Before Shutdown, execute "), page);
  before->setGeometry(16, 262, 300, 42);
  c.runScript = Box(before, "", 10, 16, 22);
  Label(before, "Zelvane_Poweroff.bat *", 34, 16, 200);
  c.passwordProtect = Box(page, "On Resume Password Protect", 322, 278, 208);
  auto* note = Label(page,
                     "* Batch script commands which needs to be executed before shutting down the system,\n"
                     "  can be put inside Zelvane_Poweroff.bat file, located at below mentioned path.",
                     16, 306, 500, 28);
  note->setStyleSheet(QStringLiteral("font-size: 11px;"));
  c.binFolder = new QLineEdit(page);
  c.binFolder->setGeometry(16, 336, 500, 22);
  c.binFolder->setReadOnly(true);
  // No separator is added before "bin", so the install path has to end with one.
  c.binFolder->setText(QString::fromStdString(InstallPath() + "bin"));

  for (const auto& [combo, id] : {std::pair{c.logOff, kLogOffList}, {c.standby, kStandbyList},
                                  {c.hibernate, kHibernateList}}) {
    const int command = id;
    QObject::connect(combo, &QComboBox::activated, combo, [this, command] { PowerOptionsCommand(command); });
  }
  // The pair type is spelled out because the list mixes radio buttons and a check box.
  // QAbstractButton::clicked does not fire for setChecked, so filling the page runs none of these
  // commands.
  for (const auto& [button, id] : {std::pair<QAbstractButton*, int>{c.shutdownRadio, kShutdownRadio},
                                   {c.standbyRadio, kStandbyRadio}, {c.cpuAbove, kCpuBox}}) {
    const int command = id;
    QObject::connect(button, &QAbstractButton::clicked, button, [this, command] { PowerOptionsCommand(command); });
  }
}

void SchemeWindow::BuildProcessorPage() {
  QWidget* page = pages_[2];
  Label(page, "Processor Speed:", 30, 30, 150);
  c.processorSpeed = Combo(page, 190, 27, 150);
  // The order is fixed by Fill, which selects row 0 for Adaptive, 1 for Minimum and 2 for anything
  // else.
  for (const char* speed : {"Adaptive", "Minimum", "Maximum"}) c.processorSpeed->addItem(QString::fromUtf8(speed));
  auto* group = new QGroupBox(QStringLiteral("Application Sensor Policy"), page);
  group->setGeometry(16, 80, 500, 110);
  c.policyList = Combo(group, 16, 32, 250);
  // Row 0 stays "(None)" in later fills too; ResetToDefaults and the fallback in Fill select it by
  // number.
  c.policyList->addItem(Q(kNoPolicy));
  c.policyNew = Button(group, "New ..", 16, 70, 90);
  c.policyEdit = Button(group, "Edit", 116, 70, 90);
  c.policyDelete = Button(group, "Delete", 216, 70, 90);
  QObject::connect(c.policyList, &QComboBox::activated, c.policyList, [this] { ProcessorCommand(kPolicyList); });
  for (const auto& [button, id] : {std::pair{c.policyNew, kPolicyNew}, {c.policyEdit, kPolicyEdit},
                                   {c.policyDelete, kPolicyDelete}}) {
    const int command = id;
    QObject::connect(button, &QPushButton::clicked, button, [this, command] { ProcessorCommand(command); });
  }
}

void SchemeWindow::JoinHooks() {
  // Hooks set before (the main window's selector, the job page's list) keep running.
  auto chain = [](auto& hook, auto mine) {
    // The previous hook is copied into the new one and runs first, provided it was set. The hooks
    // live in the shell and capture this window, so the window must outlive their last call.
    auto before = hook;
    hook = [before, mine](const auto& table) {
      if (before) before(table);
      mine(table);
    };
  };
  chain(shell_.fill.schemeCombos, [this](const NameTable& t) { FillSchemeCombo(t); });
  chain(shell_.fill.policyCombo, [this](const NameTable& t) { FillPolicyCombo(t); });
  chain(shell_.fill.schemeWindow, [this](const CurrentPowerSettings& t) { Fill(t.scheme); });
  auto resting = shell_.reset.schemeResting;
  // Brings the frame back to its resting buttons but leaves the pages as they are; making those
  // read-only is the work of SetSchemeWindowReadOnly.
  shell_.reset.schemeResting = [this, resting] {
    if (resting) resting();
    c.apply->hide();
    c.newSchemeItem->setEnabled(true);
    c.deleteScheme->show();
    c.refreshItem->setEnabled(true);
  };
  auto policyReadOnly = shell_.reset.policyReadOnly;
  shell_.reset.policyReadOnly = [this, policyReadOnly] {
    if (policyReadOnly) policyReadOnly();
    policy_->SetReadOnly();
  };
}

// ---------------------------------------------------------------------------
// Filling

PowerAvailability SchemeWindow::Availability() const {
  // As long as the battery table has no value, the function counts as unavailable and its list
  // shows "Disabled".
  const BatteryInfoTable& battery = shell_.tables().battery;
  return {battery.standbyAvailable.value_or(false), battery.hibernateAvailable.value_or(false)};
}

void SchemeWindow::Fill(const SchemeSettingsTable& scheme) { Fill(scheme, Availability()); }

void SchemeWindow::FillSchemeCombo(const NameTable& schemes) {
  // The selection is remembered by text, because the same scheme may stand in another row of the
  // new list.
  const QString before = c.schemeList->currentText();
  c.schemeList->clear();
  for (const auto& name : schemes.names) c.schemeList->addItem(Q(name));
  Reselect(c.schemeList, before);
}

void SchemeWindow::FillPolicyCombo(const NameTable& policies) {
  const QString before = c.policyList->currentText();
  c.policyList->clear();
  // The empty policy always leads the list, whether the agent lists it or not.
  c.policyList->addItem(Q(kNoPolicy));
  for (const auto& name : policies.names)
    if (!platform::EqualsNoCase(name, kNoPolicy)) c.policyList->addItem(Q(name));
  Reselect(c.policyList, before);
  // The reselected entry may be "(None)" now, so the buttons are worked out again. With editable_
  // false they stay disabled.
  UpdatePolicyButtons(editable_);
}

void SchemeWindow::Fill(const SchemeSettingsTable& scheme, PowerAvailability availability) {
  // Works in two passes. Each time list is first filled whole, so that its slot can be matched and
  // its row equals the row in the time list; after that the dependent lists are narrowed.
  // Narrowing earlier would lose choices and shift the row numbers that later steps use as
  // starting points.
  filling_ = true;
  const auto& s = scheme.slots;
  // The scheme's name.
  {
    std::vector<std::u16string> names;
    for (int i = 0; i < c.schemeList->count(); ++i) names.push_back(U(c.schemeList->itemText(i)));
    const auto found = SelectNameIndex(names, s[0]);
    const int index = found ? static_cast<int>(*found) : -1;
    // A name that is not in the list leaves the selection alone, while the rest of the settings
    // are still shown.
    if (index >= 0) c.schemeList->setCurrentIndex(index);
  }
  // The buttons: a built-in scheme cannot be deleted, "Baseline" not edited.
  c.apply->setEnabled(true);
  c.deleteScheme->setEnabled(IsSchemeDeletable(s[0]));
  c.editSettings->setEnabled(IsSchemeEditable(s[0]));
  c.newSchemeItem->setEnabled(true);
  // Processor speed.
  c.processorSpeed->setCurrentIndex(platform::EqualsNoCase(s[1], u"Adaptive")  ? 0
                                    : platform::EqualsNoCase(s[1], u"Minimum") ? 1
                                                                               : 2);
  // Check boxes.
  c.disableScreenSaver->setChecked(IsYes(s[2]));
  c.downloads->setChecked(IsYes(s[14]));
  c.passwordProtect->setChecked(IsYes(s[15]));
  c.runScript->setChecked(IsYes(s[17]));
  c.cpuAbove->setChecked(IsYes(s[19]));
  c.printer->setChecked(IsYes(s[20]));
  // The time lists, each set to its slot's minutes.
  const auto fillList = [](QComboBox* combo, TimeList list, std::u16string_view minutes) {
    Refill(combo, TimeEntries(list));
    combo->setCurrentIndex(IndexOfMinutes(list, minutes));
  };
  fillList(c.lock, TimeList::kLock, s[3]);
  fillList(c.dim, TimeList::kDim, s[6]);
  fillList(c.monitorOff, TimeList::kMonitorOff, s[7]);
  fillList(c.standby, TimeList::kStandby, s[8]);
  fillList(c.hibernate, TimeList::kHibernate, s[9]);
  fillList(c.hardDisk, TimeList::kHardDisk, s[10]);
  fillList(c.logOff, TimeList::kLogOff, s[11]);
  // Shutdown has no time list of its own and uses the standby times throughout.
  fillList(c.shutdown, TimeList::kStandby, s[12]);
  // Brightness.
  // A level off the scale shows at Min and is kept until the bar is moved.
  c.workingBrightness->setValue(BrightnessPosition(s[4]));
  c.idleBrightness->setValue(BrightnessPosition(s[5]));
  // The slider can show nine levels only, so any other level is kept as text and handed on by
  // ReadForm next to the slider's position. A level on the scale clears what an earlier scheme
  // left here.
  keptWorking_ = IsBrightnessOnScale(s[4]) ? std::nullopt : std::optional<std::u16string>(s[4]);
  keptIdle_ = IsBrightnessOnScale(s[5]) ? std::nullopt : std::optional<std::u16string>(s[5]);
  // Shutdown or standby.
  ShowShutdownChoice(IsYes(s[13]));
  // The policy, by its exact name first.
  {
    std::vector<std::u16string> names;
    for (int i = 0; i < c.policyList->count(); ++i) names.push_back(U(c.policyList->itemText(i)));
    const auto found = SelectNameIndex(names, s[kAppsensornameSlot]);
    const int index = found ? static_cast<int>(*found) : -1;
    // SelectNameIndex alone does not settle it: the entry found must equal the slot's name apart
    // from case, otherwise "(None)" is selected.
    const bool same =
        index >= 0 && platform::EqualsNoCase(names[static_cast<std::size_t>(index)], s[kAppsensornameSlot]);
    c.policyList->setCurrentIndex(same ? index : 0);
    UpdatePolicyButtons(editable_);
  }
  // The processor threshold.
  {
    // A threshold that is empty or not between 0 and 99, such as "250", shows as 10.
    const int index = s[18].empty() ? -1 : c.threshold->findText(Q(s[18]), Qt::MatchExactly);
    c.threshold->setCurrentIndex(index >= 0 ? index : 10);
  }
  // Monitor off from the dim time on; lock only "Never" without monitor off.
  if (c.dim->currentText() != Q(kNever)) {
    // The row of the dim time is the first row offered for monitor off. With dim at "After 5
    // Mins", row 2, the list starts at "After 10 Mins", and a stored "After 5 Mins" is replaced by
    // that first entry.
    const QString previous = c.monitorOff->currentText();
    Refill(c.monitorOff, TimeEntries(TimeList::kMonitorOff), c.dim->currentIndex());
    Reselect(c.monitorOff, previous);
  }
  // The lock time counts from the moment the monitor goes off, so without that moment no time can
  // be chosen.
  if (c.monitorOff->currentText() == Q(kNever)) Only(c.lock, kNever);
  // Standby, hibernate and shutdown from the log-off time on.
  const int never = NeverIndex(TimeList::kLogOff);
  // The log-off list is never narrowed, so the combo's row can be used directly as a row of the
  // other time lists.
  const int logOff = c.logOff->currentIndex();
  const auto from = [](QComboBox* combo, TimeList list, int index) {
    const QString previous = combo->currentText();
    Refill(combo, TimeEntries(list), index);
    Reselect(combo, previous);
  };
  if (availability.standby && availability.hibernate) {
    if (logOff == never) {
      // Without a log-off time, hibernate is bounded by standby instead: standby "After 5 Mins",
      // row 0, lets hibernate start at "After 10 Mins". The standby combo still holds its whole
      // list here, so its row is valid as a start.
      if (c.standby->currentText() != Q(kNever)) from(c.hibernate, TimeList::kHibernate, c.standby->currentIndex());
    } else {
      const bool standbyNever = c.standby->currentText() == Q(kNever);
      // With log off at "After 10 Mins", row 2, standby and shutdown start at "After 15 Mins" and
      // hibernate at "After 20 Mins". When standby is "Never", hibernate keeps its whole list.
      from(c.standby, TimeList::kStandby, logOff);
      if (!standbyNever) from(c.hibernate, TimeList::kHibernate, logOff);
      from(c.shutdown, TimeList::kStandby, logOff);
    }
  } else if (availability.standby) {
    if (logOff != never) {
      from(c.standby, TimeList::kStandby, logOff);
      from(c.shutdown, TimeList::kStandby, logOff);
    }
    Only(c.hibernate, kDisabled);
  } else if (availability.hibernate) {
    Only(c.standby, kDisabled);
    if (logOff != never) {
      from(c.hibernate, TimeList::kHibernate, logOff);
      from(c.shutdown, TimeList::kStandby, logOff);
    }
  } else {
    // Shutdown needs neither function, so its list is kept and still follows the log-off time.
    Only(c.standby, kDisabled);
    Only(c.hibernate, kDisabled);
    if (logOff != never) from(c.shutdown, TimeList::kStandby, logOff);
  }
  // The box may have changed with the scheme, so the threshold follows it; in read-only mode the
  // list stays disabled.
  if (editable_) c.threshold->setEnabled(c.cpuAbove->isChecked());
  filling_ = false;
}

// Gives the starting values of a new scheme and the state before the first fill from the agent.
// The time lists are filled whole, which is right because log off and dim are set to "Never" and
// so restrict nothing.
void SchemeWindow::ResetToDefaults() {
  filling_ = true;
  const PowerAvailability availability = Availability();
  c.processorSpeed->setCurrentIndex(0);
  c.disableScreenSaver->setChecked(false);
  Only(c.lock, kNever);
  c.workingBrightness->setValue(7);
  c.idleBrightness->setValue(0);
  // A level kept from the scheme shown before must not travel into the new one.
  keptWorking_.reset();
  keptIdle_.reset();
  for (const auto& [combo, list] : {std::pair{c.dim, TimeList::kDim}, {c.monitorOff, TimeList::kMonitorOff},
                                    {c.hardDisk, TimeList::kHardDisk}, {c.logOff, TimeList::kLogOff},
                                    {c.shutdown, TimeList::kStandby}}) {
    Refill(combo, TimeEntries(list));
    combo->setCurrentIndex(NeverIndex(list));
  }
  // A missing function shows "Disabled" instead of "Never", the same as in Fill.
  if (availability.standby) {
    Refill(c.standby, TimeEntries(TimeList::kStandby));
    c.standby->setCurrentIndex(NeverIndex(TimeList::kStandby));
  } else {
    Only(c.standby, kDisabled);
  }
  if (availability.hibernate) {
    Refill(c.hibernate, TimeEntries(TimeList::kHibernate));
    c.hibernate->setCurrentIndex(NeverIndex(TimeList::kHibernate));
  } else {
    Only(c.hibernate, kDisabled);
  }
  ShowShutdownChoice(false);
  c.downloads->setChecked(true);
  c.runScript->setChecked(false);
  c.cpuAbove->setChecked(false);
  c.passwordProtect->setChecked(false);
  c.threshold->setCurrentIndex(10);
  c.policyList->setCurrentIndex(0);
  c.policyEdit->setEnabled(false);
  c.policyDelete->setEnabled(false);
  filling_ = false;
}

// Changes what is checked and shown, not the times. setChecked emits no clicked signal, so no page
// command follows from here.
void SchemeWindow::ShowShutdownChoice(bool shutdown) {
  c.shutdownRadio->setChecked(shutdown);
  c.standbyRadio->setChecked(!shutdown);
  c.shutdown->setVisible(shutdown);
  c.standbyGroup->setVisible(!shutdown);
  c.standby->setVisible(!shutdown);
  c.hibernate->setVisible(!shutdown);
}

// "(None)" is no real policy and can be neither edited nor deleted, whatever the window's state.
void SchemeWindow::UpdatePolicyButtons(bool editable) {
  const bool policy = c.policyList->currentText() != Q(kNoPolicy);
  c.policyEdit->setEnabled(editable && policy);
  c.policyDelete->setEnabled(editable && policy);
}

// Reads the controls whether or not they are enabled, which lets the save methods switch to
// read-only first. The scheme name is the one selected in the list; SaveNewScheme replaces it with
// the typed name.
SchemeForm SchemeWindow::ReadForm() const {
  const auto selected = [](const QComboBox* combo) -> std::optional<std::u16string> {
    // A combo without a selection gives no value, which the form can tell apart from an empty
    // text.
    if (combo->currentIndex() < 0) return std::nullopt;
    return U(combo->currentText());
  };
  SchemeForm form;
  form.PowerScheme = U(c.schemeList->currentText());
  form.CPUSpeed = U(c.processorSpeed->currentText());
  form.Screensaver = CheckOf(c.disableScreenSaver);
  form.LockScreentime = U(c.lock->currentText());
  form.WorkingBrightness = c.workingBrightness->value();
  form.IdleBrightness = c.idleBrightness->value();
  // The kept levels travel beside the slider positions, so the form holds both the visible
  // position and the original text.
  form.KeptWorkingBrightness = keptWorking_;
  form.KeptIdleBrightness = keptIdle_;
  form.Dimtime = selected(c.dim);
  form.Monitortime = U(c.monitorOff->currentText());
  form.StandBytime = U(c.standby->currentText());
  form.Hibernatetime = U(c.hibernate->currentText());
  form.HardDiskTimeOut = selected(c.hardDisk);
  form.Logofftime = selected(c.logOff);
  form.Shutdowntime = U(c.shutdown->currentText());
  // Both the standby and the shutdown times are in the form; this flag says which of the two
  // choices is active.
  form.ShutdownSelected = c.shutdownRadio->isChecked();
  form.DownloadsFlag = CheckOf(c.downloads);
  form.PPasswordprotected = CheckOf(c.passwordProtect);
  form.Appsensorname = U(c.policyList->currentText());
  form.RunScriptBeforePowerOff = CheckOf(c.runScript);
  form.IdleCPULoad = U(c.threshold->currentText());
  form.IdleCPULoadFlag = CheckOf(c.cpuAbove);
  form.TrackingPrinterFlag = CheckOf(c.printer);
  return form;
}

// ---------------------------------------------------------------------------
// States

void SchemeWindow::SetSchemeWindowReadOnly() {
  // Set first so that a fill started after this point leaves the threshold and the policy buttons
  // disabled. Whether "Edit Settings" and "Delete Scheme" can be pressed is decided in Fill; here
  // they are just shown.
  editable_ = false;
  c.newNameGroup->hide();
  c.schemeGroup->show();
  c.schemeList->show();
  for (QWidget* w : std::initializer_list<QWidget*>{
           c.workingBrightness, c.idleBrightness, c.dim, c.monitorOff, c.lock, c.hardDisk, c.logOff, c.standby,
           c.hibernate, c.shutdown, c.processorSpeed, c.standbyRadio, c.shutdownRadio, c.disableScreenSaver,
           c.runScript, c.downloads, c.printer, c.cpuAbove, c.passwordProtect, c.threshold, c.policyList,
           c.policyNew, c.policyEdit, c.policyDelete})
    w->setEnabled(false);
  c.schemeList->setEnabled(true);
  for (QWidget* w : {c.cancel, c.saveAndApply, c.save}) w->hide();
  c.editSettings->show();
  c.ok->setEnabled(true);
  c.newSchemeItem->setEnabled(true);
  c.refreshItem->setEnabled(true);
  c.deleteScheme->show();
}

void SchemeWindow::SetSchemeWindowEditable() {
  // "Save" and "Save and Apply" are left to the caller, since this method serves both an existing
  // and a new scheme.
  editable_ = true;
  c.apply->hide();
  for (QWidget* w : std::initializer_list<QWidget*>{
           c.workingBrightness, c.idleBrightness, c.dim, c.monitorOff, c.lock, c.hardDisk, c.logOff, c.standby,
           c.hibernate, c.shutdown, c.processorSpeed, c.standbyRadio, c.shutdownRadio, c.disableScreenSaver,
           c.runScript, c.downloads, c.printer, c.cpuAbove, c.passwordProtect, c.policyList, c.policyNew})
    w->setEnabled(true);
  // Three controls are missing from the loop above because they depend on others: the threshold on
  // its check box, and the policy's "Edit" and "Delete" on the selected policy.
  c.threshold->setEnabled(c.cpuAbove->isChecked());
  UpdatePolicyButtons(true);
  // ReadForm takes the scheme name from this list, so it is locked to keep the edited settings
  // with the scheme they belong to.
  c.schemeList->setEnabled(false);
  c.cancel->show();
  c.editSettings->hide();
  c.ok->setEnabled(false);
  c.newSchemeItem->setEnabled(false);
  c.refreshItem->setEnabled(false);
  c.deleteScheme->hide();
}

void SchemeWindow::SwitchTab(int page) {
  // The flag is a plain bool and is false on return, so calling this in the middle of a fill would
  // end that fill's protection early. `page` indexes pages_ and must be 0 to 2.
  filling_ = true;
  c.tabs->setCurrentIndex(page);
  filling_ = false;
  for (int i = 0; i < 3; ++i) pages_[i]->setVisible(i == page);
  pages_[page]->raise();
}

// ---------------------------------------------------------------------------
// Requests

bool SchemeWindow::Send(const AgentChannel& channel, const std::u16string& request, std::u16string& reply,
                        bool quiet) {
  // On a failed exchange `reply` is left untouched and, unless `quiet` is set, the shell is told.
  // Callers return at once on false, because the shell has already reacted.
  ExchangeResult result = link_.Exchange(channel, request, -1);
  if (!result.ok()) {
    if (!quiet) shell_.OnSchemeConnectionLost();
    return false;
  }
  reply = std::move(result.reply);
  return true;
}

// A reply that cannot be parsed gives an empty status, which equals neither "Success" nor
// "Failure". What that means depends on which of the two the caller tests for.
std::u16string SchemeWindow::StatusOf(std::u16string_view reply) {
  const auto parsed = ParseResponse(reply);
  return parsed ? std::u16string(parsed->status()) : std::u16string();
}

// For messages with a single outcome; the answer is dropped.
void SchemeWindow::Warn(const Warning& warning) { Ask(warning.text, warning.caption); }

int SchemeWindow::Ask(std::u16string text, std::u16string caption, BoxIcon icon, BoxButtons buttons) {
  return prompter_.Message(
      {.owner = window_, .text = std::move(text), .caption = std::move(caption), .icon = icon, .buttons = buttons});
}

// True means that the exchange worked, not that the reply was readable: an unreadable one leaves
// the old table, and the lists are filled from it again. The fill goes through the shell's hook,
// so the other listeners are updated too.
bool SchemeWindow::FetchPolicies(bool quiet) {
  std::u16string request, reply;
  BuildOperationRequest(request, u"GetPolicies");
  if (!Send(channels::SendGetPolicies, request, reply, quiet)) return false;
  if (auto parsed = ParsePolicies(reply)) shell_.tables().policies = *parsed;
  shell_.fill.policyCombo(shell_.tables().policies);
  return true;
}

bool SchemeWindow::FetchCurrent(bool quiet) {
  std::u16string request, reply;
  BuildOperationRequest(request, u"GetCurrentpowersettings");
  if (!Send(channels::SendGetCurrentPowerSettings, request, reply, quiet)) return false;
  if (auto parsed = ParseCurrentPowerSettings(reply)) shell_.tables().current = *parsed;
  // This overwrites the controls with the agent's active scheme, so edits that were not saved are
  // gone after a successful call.
  shell_.fill.schemeWindow(shell_.tables().current);
  return true;
}

void SchemeWindow::ReselectMainSelector() {
  // The name in slot 0 of the current table is used, so a caller that wants the agent's latest
  // choice runs FetchCurrent first. The hook is optional.
  if (shell_.fill.selectActiveScheme) shell_.fill.selectActiveScheme(shell_.tables().current.scheme.slots[0]);
}

bool SchemeWindow::RefreshSchemeData(bool quiet) {
  std::u16string request, reply;
  BuildOperationRequest(request, u"GetPowerSchemes");
  if (!Send(channels::SendGetPowerSchemes, request, reply, quiet)) return false;
  if (auto parsed = ParsePowerSchemes(reply)) shell_.tables().schemes = *parsed;
  shell_.fill.schemeCombos(shell_.tables().schemes);
  // The current settings come last because Fill looks up the scheme and the policy by name in the
  // combos, which must hold the new names by then.
  if (!FetchPolicies(quiet) || !FetchCurrent(quiet)) return false;
  ReselectMainSelector();
  return true;
}

void SchemeWindow::ReloadWindow() {
  // Drops what the user typed: the controls are locked first and then filled again with what the
  // agent reports.
  SetSchemeWindowReadOnly();
  c.newName->clear();
  // Its requests call no failure handler.
  if (FetchPolicies(true)) FetchCurrent(true);
  ReselectMainSelector();
  SwitchTab(0);
  window_->update();
  window_->showNormal();
  window_->activateWindow();
}

void SchemeWindow::Open() {
  SetSchemeWindowReadOnly();
  SwitchTab(0);
  // Uses the settings from the last reply and sends no request. Fill is called directly and not
  // through the hook, so other windows are not filled again.
  Fill(shell_.tables().current.scheme);
  // "Apply" belongs to a scheme picked from the list, and none has been picked since opening.
  c.apply->hide();
  window_->setEnabled(true);
  window_->show();
  window_->raise();
  window_->activateWindow();
  shell_.CoverMainWindow();
}

// Restores the frame's buttons but not the read-only state; Open sets that the next time.
void SchemeWindow::CloseToMain() {
  c.apply->hide();
  c.newSchemeItem->setEnabled(true);
  c.refreshItem->setEnabled(true);
  c.deleteScheme->show();
  window_->hide();
  shell_.ReturnToMainWindow();
}

// ---------------------------------------------------------------------------
// Commands of the frame

void SchemeWindow::FrameCommand(int id) {
  switch (id) {
    case kEditSettings:
      SetSchemeWindowEditable();
      // SetSchemeWindowEditable shows neither save button, so the choice is made here: an existing
      // scheme is saved and applied in one step.
      c.saveAndApply->show();
      c.save->hide();
      c.newNameGroup->hide();
      c.schemeGroup->show();
      break;
    case kNewScheme:
      // The defaults must be set before the window becomes editable, because the threshold is then
      // enabled or disabled from the check box.
      ResetToDefaults();
      SwitchTab(0);
      SetSchemeWindowEditable();
      c.saveAndApply->hide();
      c.save->show();
      c.save->setEnabled(false);
      c.newName->clear();
      c.schemeGroup->hide();
      c.newNameGroup->show();
      // "Save" stays disabled until the first tab command after this, so a new scheme cannot be
      // saved before a tab has been used. The SwitchTab above is muted and does not count.
      newSchemePending_ = true;
      break;
    case kTabControl:
      SwitchTab(c.tabs->currentIndex());
      if (newSchemePending_) {
        c.save->setEnabled(true);
        newSchemePending_ = false;
      }
      break;
    case kSaveAndApply: SaveAndApply(); break;
    case kSave: SaveNewScheme(); break;
    case kDeleteScheme: DeleteScheme(); break;
    case kSchemeList: SchemePicked(); break;
    case kApply: ApplyScheme(); break;
    case kRefresh:
      // Prevents a second refresh while this one runs. After a failed exchange the item stays
      // disabled until another step, such as CloseToMain, enables it.
      c.refreshItem->setEnabled(false);
      if (!RefreshSchemeData()) return;
      c.refreshItem->setEnabled(true);
      break;
    case kCancel:
      // Otherwise the next tab click would still act as if a new scheme were being entered.
      newSchemePending_ = false;
      ReloadWindow();
      break;
    case kHelp:
      prompter_.ShowHelp(InstallFile("docs\\help\\Zelvane_Help_SE.chm"), u"/advanced.htm");
      break;
    case kOk:
      // The window is hidden before the refresh is requested, so the main window is back in front
      // by then.
      CloseToMain();
      shell_.RequestRefresh(kRefreshSchemes);
      break;
    default: break;
  }
}

void SchemeWindow::OnNewNameEdited() {
  // The whole text is tested after each edit, so a pasted name is covered as well as a typed
  // character. One bad character empties the entire field.
  if (!HasForbiddenNameCharacter(U(c.newName->text()))) return;
  Warn(ForbiddenCharacterWarning(NameKind::kScheme));
  c.newName->clear();
}

void SchemeWindow::SaveAndApply() {
  // Locked before the request goes out, so the settings cannot be changed while the reply is
  // awaited. ReadForm still sees the values.
  SetSchemeWindowReadOnly();
  c.newName->clear();
  std::u16string request, reply;
  BuildSchemeRequest(request, ReadForm(), 1);
  if (!Send(channels::SendApplyPowerSettings, request, reply)) return;
  // "Failure" and "Permission denied" are the two refusals; any other status, an empty one
  // included, is taken as saved.
  const std::u16string status = StatusOf(reply);
  if (platform::EqualsNoCase(status, u"Failure")) {
    // The window goes first, so the message appears after the return to the main window.
    CloseToMain();
    Ask(u"Failed to save settings.", u"Save failed");
  } else if (platform::EqualsNoCase(status, u"Permission denied")) {
    const std::string host(kAgentHost);
    // The loopback address is shown to the user as "LocalHost", any other host as it is.
    const std::u16string shown = host == "127.0.0.1" ? std::u16string(u"LocalHost") : platform::Utf8ToUtf16(host);
    Ask(u"Permission denied for System : ' " + shown, u"Access denied.");
    // The refused edits are replaced by the agent's own settings.
    if (FetchPolicies() && FetchCurrent()) ReselectMainSelector();
  } else {
    // The saved scheme is the agent's active scheme now: the tables and the
    // main window's selector follow it.
    if (!FetchCurrent()) return;
    ReselectMainSelector();
    window_->update();
  }
}

void SchemeWindow::SaveNewScheme() {
  const std::u16string name = U(c.newName->text());
  std::vector<std::u16string> existing;
  for (int i = 0; i < c.schemeList->count(); ++i) existing.push_back(U(c.schemeList->itemText(i)));
  // The name is tested against the schemes listed in the window. On a warning the window stays
  // editable, so the other settings entered so far are not lost and only the name must be typed
  // again.
  if (auto warning = CheckNewName(NameKind::kScheme, name, existing)) {
    Warn(*warning);
    c.newName->clear();
    return;
  }
  SetSchemeWindowReadOnly();
  SchemeForm form = ReadForm();
  // ReadForm took the name from the scheme list, which still has the earlier scheme selected. The
  // typed name was copied at the top, so the field can be cleared before the request is sent.
  form.PowerScheme = name;
  c.newName->clear();
  std::u16string request, reply;
  BuildSchemeRequest(request, form, 2);
  if (!Send(channels::SendCreateScheme, request, reply)) return;
  // Unlike SaveAndApply, this accepts "Success" alone, so an unreadable reply counts as a refusal.
  if (!platform::EqualsNoCase(StatusOf(reply), u"Success")) {
    Ask(std::u16string(kCreateFailedText), std::u16string(kCreateFailedCaption));
    // The controls show the agent's scheme again, not the one it refused.
    if (!FetchCurrent()) return;
    ReselectMainSelector();
    window_->update();
    return;
  }
  // The new name reaches the lists here, while the controls go back to the scheme the agent
  // reports as current.
  if (!RefreshSchemeData()) return;
  window_->update();
}

void SchemeWindow::DeleteScheme() {
  const std::u16string name = U(c.schemeList->currentText());
  // The active scheme is known from the last fetched table, not from the list, whose selection may
  // be a scheme that was just picked for viewing.
  if (platform::EqualsNoCase(name, shell_.tables().current.scheme.slots[0])) {
    Ask(u"Scheme '" + name +
            u"' cannot be deleted as it is the current active scheme!\n\nHint: To delete a scheme that is currently "
            u"active, change the current active scheme, and try again.",
        u"Cannot delete current active scheme ");
    window_->update();
    return;
  }
  if (Ask(u"Are you sure you want to delete the power scheme '" + name + u"'?\n Press 'Yes' to continue..",
          u"Delete Scheme", BoxIcon::kQuestion, BoxButtons::kYesNo) == kIdYes) {
    std::u16string request, reply;
    BuildOperationRequestWithParam(request, u"DeleteScheme", name, "operation", "scheme");
    if (!Send(channels::SendDeleteRequest, request, reply)) return;
    const std::u16string status = StatusOf(reply);
    // Both outcomes are tested by name; with any other status no message appears and the lists
    // stay as they are.
    if (platform::EqualsNoCase(status, u"Failure")) {
      Ask(u"Could not delete the scheme.", u"Delete failed ");
    } else if (platform::EqualsNoCase(status, u"success")) {
      if (!RefreshSchemeData()) return;
    }
  }
  window_->update();
}

void SchemeWindow::SchemePicked() {
  // Picking a scheme just displays it. The table of current settings is not touched, so the active
  // scheme is still known until "Apply" succeeds.
  c.apply->show();
  std::u16string request, reply;
  BuildQuerySchemeRequest(request, U(c.schemeList->currentText()));
  if (!Send(channels::SendQueryPowerScheme, request, reply)) return;
  // An unreadable reply leaves the previous scheme's settings on the pages, although the list
  // already shows the new name.
  if (auto parsed = ParseQueriedScheme(reply)) Fill(*parsed);
}

void SchemeWindow::ApplyScheme() {
  std::u16string request, reply;
  BuildApplySchemeRequest(request, U(c.schemeList->currentText()));
  if (!Send(channels::SendApplyPowerScheme, request, reply)) return;
  if (platform::EqualsNoCase(StatusOf(reply), u"Failure")) {
    // The main window's selector goes back to the scheme that is still active according to the
    // table.
    ReselectMainSelector();
    Ask(u"Unable to Set.", u"Set scheme failed ");
    c.apply->hide();
    return;
  }
  c.apply->hide();
  // Must run before the selector is set, since that reads the scheme's name from the table this
  // call updates.
  if (!FetchCurrent()) return;
  window_->update();
  ReselectMainSelector();
}

// ---------------------------------------------------------------------------
// Commands of the pages

void SchemeWindow::DisplayCommand(int id) {
  if (filling_) return;
  // The lock list needs no branch, because no other list depends on it.
  if (id == kDimList) OnDimChanged();
  if (id == kMonitorOffList) OnMonitorOffChanged();
}

void SchemeWindow::OnDimChanged() {
  c.monitorOff->setEnabled(true);
  const QString previous = c.monitorOff->currentText();
  const bool never = c.dim->currentText() == Q(kNever);
  // The dim list is never narrowed, so its row is a valid start: "After 10 Mins", row 3, makes
  // monitor off begin at "After 15 Mins". With "Never" the whole list is offered.
  Refill(c.monitorOff, TimeEntries(TimeList::kMonitorOff), never ? 0 : c.dim->currentIndex());
  ReselectPrefix(c.monitorOff, previous);
  // The refill may have moved monitor off to another entry, including to or from "Never", so the
  // lock list is checked as well.
  OnMonitorOffChanged();
}

void SchemeWindow::OnMonitorOffChanged() {
  c.lock->setEnabled(true);
  if (c.monitorOff->currentText() == Q(kNever)) {
    Only(c.lock, kNever);
    return;
  }
  // Coming from "Never", the lock list held that one entry, so "Never" stays selected after the
  // full list returns.
  const QString previous = c.lock->currentText();
  Refill(c.lock, TimeEntries(TimeList::kLock));
  Reselect(c.lock, previous);
}

int SchemeWindow::LogOffIndex() const { return c.logOff->currentIndex(); }

void SchemeWindow::ApplyLogoffToStandbyLists() {
  // Both texts are read before any refill, because the refills change the combos' selections.
  const QString standbyBefore = c.standby->currentText();
  const QString hibernateBefore = c.hibernate->currentText();
  const int logOff = LogOffIndex();
  const bool never = logOff == NeverIndex(TimeList::kLogOff);
  const PowerAvailability availability = Availability();
  c.standby->setEnabled(true);
  c.hibernate->setEnabled(true);
  if (availability.standby) {
    // Log off at "After 30 Mins", row 6, makes standby start at "After 45 Mins" and hibernate,
    // below, at "After 1 Hr".
    Refill(c.standby, TimeEntries(TimeList::kStandby), never ? 0 : logOff);
    Reselect(c.standby, standbyBefore);
  } else {
    Only(c.standby, kDisabled);
  }
  if (availability.hibernate) {
    if (!never) {
      Refill(c.hibernate, TimeEntries(TimeList::kHibernate), logOff);
    } else if (!availability.standby || standbyBefore == Q(kNever)) {
      Refill(c.hibernate, TimeEntries(TimeList::kHibernate));
    }
    Reselect(c.hibernate, hibernateBefore);
  } else {
    Only(c.hibernate, kDisabled);
  }
}

void SchemeWindow::ApplyLogoffToShutdownList() {
  const QString previous = c.shutdown->currentText();
  const int logOff = LogOffIndex();
  const bool never = logOff == NeverIndex(TimeList::kLogOff);
  c.shutdown->setEnabled(true);
  // Log off at "After 1 Hr" is row 8, and row 8 of the standby times is "After 2 Hrs", the first
  // shutdown time offered.
  Refill(c.shutdown, TimeEntries(TimeList::kStandby), never ? 0 : logOff);
  Reselect(c.shutdown, previous);
}

void SchemeWindow::OnStandbyChanged() {
  const PowerAvailability availability = Availability();
  // Without hibernate there is nothing to narrow; its list shows "Disabled" at most.
  if (!availability.hibernate) {
    if (availability.standby) Only(c.hibernate, kDisabled);
    return;
  }
  c.hibernate->setEnabled(true);
  const QString previous = c.hibernate->currentText();
  // The standby list may start at a later row, so its choice is looked up by text. With log off at
  // "After 15 Mins" the list starts at "After 20 Mins"; picking "After 25 Mins" is row 1 of the
  // combo but row 4 of the times, and hibernate then starts at "After 30 Mins".
  const int standby = IndexIn(TimeList::kStandby, c.standby->currentText());
  int from = 0;
  if (availability.standby && standby >= 0 && standby != NeverIndex(TimeList::kStandby)) {
    from = standby;
  } else if (LogOffIndex() != NeverIndex(TimeList::kLogOff)) {
    // A standby of "Never" or "Disabled" gives no bound, so the log-off time is used, and if that
    // is "Never" too, the whole list.
    from = LogOffIndex();
  }
  Refill(c.hibernate, TimeEntries(TimeList::kHibernate), from);
  Reselect(c.hibernate, previous);
}

void SchemeWindow::PowerOptionsCommand(int id) {
  if (filling_) return;
  switch (id) {
    case kLogOffList:
      // Just the visible choice is narrowed. The hidden one catches up when its radio button is
      // clicked, as both cases below apply the log-off time again.
      if (c.standbyRadio->isChecked()) ApplyLogoffToStandbyLists();
      if (c.shutdownRadio->isChecked()) ApplyLogoffToShutdownList();
      break;
    case kStandbyList: OnStandbyChanged(); break;
    case kHibernateList:
      if (!Availability().standby && !Availability().hibernate) Only(c.hibernate, kDisabled);
      break;
    case kShutdownRadio: {
      ShowShutdownChoice(true);
      const auto setNever = [](QComboBox* combo) {
        const int index = combo->findText(Q(kNever));
        if (index >= 0) combo->setCurrentIndex(index);
      };
      // The times of the choice given up go to "Never", so the form does not carry them along. A
      // list holding just "Disabled" has no such entry and is left as it is.
      setNever(c.standby);
      setNever(c.hibernate);
      ApplyLogoffToShutdownList();
      break;
    }
    case kStandbyRadio: {
      ShowShutdownChoice(false);
      const int index = c.shutdown->findText(Q(kNever));
      if (index >= 0) c.shutdown->setCurrentIndex(index);
      // Comes after the switch so that the lists shown follow a log-off time picked while shutdown
      // was selected.
      ApplyLogoffToStandbyLists();
      break;
    }
    case kCpuBox: c.threshold->setEnabled(c.cpuAbove->isChecked()); break;
    default: break;
  }
}

void SchemeWindow::ProcessorCommand(int id) {
  switch (id) {
    // Passing true is right here because the policy list is enabled in the editable state only, so
    // the user cannot pick from it otherwise.
    case kPolicyList: UpdatePolicyButtons(true); break;
    case kPolicyNew:
      policy_->PrepareNew();
      policy_->Open();
      break;
    case kPolicyEdit: EditPolicy(); break;
    case kPolicyDelete: DeletePolicy(); break;
    default: break;
  }
}

void SchemeWindow::EditPolicy() {
  std::u16string request, reply;
  BuildQueryPolicyRequest(request, U(c.policyList->currentText()));
  if (!Send(channels::SendQueryPolicy, request, reply)) return;
  // The reply's own status decides: a rule may well name a program "failure.exe".
  const auto parsed = ParsePolicyDetails(reply);
  if (!parsed || platform::EqualsNoCase(StatusOf(reply), u"Failure")) {
    Ask(u"Unable to fetch contents of the policy", u"Could not edit policy");
    return;
  }
  // The policy opens read-only and already filled; its rules become editable through its own edit
  // command.
  policy_->Fill(*parsed);
  policy_->SetReadOnly();
  policy_->Open();
}

void SchemeWindow::DeletePolicy() {
  const std::u16string name = U(c.policyList->currentText());
  // Compared with the policy of the active scheme, which need not be the scheme shown in this
  // window.
  if (platform::EqualsNoCase(name, shell_.tables().current.CurrentPolicyName)) {
    Ask(u"'" + name + u"' Policy cannot be deleted.\nIt is associated with the active power scheme.",
        u"Policy In Use.");
    return;
  }
  // Any answer other than "Yes" ends here, before a request is built.
  if (Ask(u"Are you sure you want to delete the policy '" + name + u"'?\n Press 'Yes' to Continue..",
          u"Delete Policy", BoxIcon::kQuestion, BoxButtons::kYesNo) != kIdYes)
    return;
  std::u16string request, reply;
  BuildOperationRequestWithParam(request, u"DeletePolicy", name, "operation", "policy");
  if (!Send(channels::SendDeleteRequest, request, reply)) return;
  const std::u16string status = StatusOf(reply);
  if (platform::EqualsNoCase(status, u"Failure")) {
    Ask(u"Could not delete the policy.", u"Delete failed ");
  } else if (platform::EqualsNoCase(status, u"success")) {
    if (!FetchPolicies()) return;
    // The first policy after "(None)", when there is one.
    c.policyList->setCurrentIndex(c.policyList->count() > 1 ? 1 : 0);
    // setCurrentIndex does not emit activated, so the buttons must be brought up to date by hand.
    UpdatePolicyButtons(editable_);
  }
}

// ---------------------------------------------------------------------------
// Screenshots

int SchemeWindow::WriteScreenshots(const std::filesystem::path& folder) {
  // Walks through the windows with the same commands a user would give, so it sends real requests
  // and its pictures depend on the agent's replies. It never saves or deletes anything on the
  // agent.
  int written = 0;
  const auto save = [&](QWidget* widget, const std::string& name) {
    widget->ensurePolished();
    const QString file = QString::fromStdString((folder / (name + ".png")).string());
    // Counts the files that were written; one that cannot be saved is left out of the result, and
    // the walk goes on.
    if (widget->grab().save(file, "PNG")) ++written;
  };
  Open();
  for (int page = 0; page < 3; ++page) {
    SwitchTab(page);
    save(window_, "AdvancedWClass-" + std::to_string(page));
  }
  FrameCommand(kEditSettings);
  save(window_, "AdvancedWClass-editable");
  // Cancel fetches the policies again, so the count tested next is current. It must exceed 1
  // because "(None)" takes the first row.
  FrameCommand(kCancel);
  if (c.policyList->count() > 1) {
    SwitchTab(2);
    c.policyList->setCurrentIndex(1);
    ProcessorCommand(kPolicyEdit);
    policy_->Command(policy_ids::kEdit);
    save(shell_.windows().Window(WindowId::kAppSensorPolicy), "AdvAppCtrlClass-policy");
    if (policy_->RowCount() > 0) {
      // The rule is selected before the list command is sent, so that the command finds a current
      // item and the modify command after it has a rule to work on.
      policy_->c.list->setCurrentItem(policy_->c.list->topLevelItem(0));
      policy_->Command(policy_ids::kRuleList);
      policy_->Command(policy_ids::kModifyRule);
      save(shell_.windows().Window(WindowId::kAppRule), "AdvAppCtrlSetClass-modify");
      policy_->RuleCommand(policy_ids::kEditorCancel);
    }
    policy_->Command(policy_ids::kCancel);
    policy_->CloseToScheme();
  }
  ProcessorCommand(kPolicyNew);
  save(shell_.windows().Window(WindowId::kAppSensorPolicy), "AdvAppCtrlClass-new");
  // Closes the windows in the reverse order of opening: the policy window gives way to the scheme
  // window, which then returns to the main window.
  policy_->CloseToScheme();
  CloseToMain();
  return written;
}

}  // namespace zlv::console
