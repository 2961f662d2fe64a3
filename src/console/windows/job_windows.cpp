/*
 * Implements the job list window, the job settings window and the settings window's two pages. The
 * list window fetches the agent's job table into a shared state, and the settings window edits one
 * job in its widgets and in a staged program list, writing it into that table only on Save or
 * Update. Nothing reaches the agent until the list window sends the whole table, on its own Save
 * or on the confirmed removal of all jobs. The state's loaded, added and modified flags decide
 * whether the next opening fetches the table again, which is also how abandoned edits are dropped.
 */
#include "console/windows/job_windows.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QIcon>
#include <QTabBar>
#include <QTimeEdit>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/console_font.h"
#include "console/windows/console_tray.h"

namespace zlv::console {
namespace {

// Client sizes of the windows and the place of the pages.
constexpr int kSchedulerWidth = 744;
constexpr int kSchedulerHeight = 505;
constexpr int kSettingsWidth = 744;
constexpr int kSettingsHeight = 560;
// Both pages are made to this size. The tab bar sits directly above it, at y 275 - 24 = 251, and
// the area ends at 511, above the button row at 524.
constexpr QRect kPageRect(13, 275, 717, 236);

// Widths and headers are paired by index. The widths add up to 910 pixels in a list 724 wide, so
// the later columns are reached by scrolling.
constexpr std::array<int, 7> kJobColumnWidths = {150, 200, 100, 150, 80, 110, 120};
constexpr std::array<const char16_t*, 7> kJobColumns = {u"Scheduled Job Names", u"Description", u" Start Time",
                                                        u"Scheduled Type",      u"No.Of EXEs",  u"Power Off",
                                                        u"Upon Idleness of"};
constexpr std::array<int, 3> kProgramColumnWidths = {215, 85, 60};
constexpr std::array<const char16_t*, 3> kProgramColumns = {u" .exe/.bat File Path", u"End Time", u"Delay"};
// The position is the index into a job's Weekdays, so Sunday must stay at 0.
constexpr std::array<const char16_t*, 7> kDayBoxes = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
// The position is the index into a job's Months: January is 0, March is 2.
constexpr std::array<const char16_t*, 12> kMonthBoxes = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                         u"July", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

constexpr QColor kRed(200, 48, 48);
constexpr QColor kGreen(33, 133, 33);

// The failure of a save or a remove-all the agent answered.
constexpr std::u16string_view kNotSavedText =
    u"Zelvane service did not accept the scheduled jobs; nothing was changed.\n\nThe jobs it holds are shown again.";
constexpr std::u16string_view kNotSavedCaption = u"Job Scheduler";
constexpr std::u16string_view kNotBuiltText = u"The scheduled jobs could not be prepared for sending.";
constexpr std::u16string_view kNoStartTimeText = u"Please choose the time the job starts at.";
constexpr std::u16string_view kNoStartTimeCaption = u"No Start Time";

// The length is passed along, so the view needs no terminating zero.
QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

// The console's Arial of height 15, weight 300.
QFont ConsoleFont() { return ArialFont(15, 300); }

template <class W>
W* Place(W* widget, int x, int y, int w, int h) {
  // The coordinates are relative to the widget's parent. Returning the widget lets a control be
  // made, placed and stored in one statement.
  widget->setGeometry(x, y, w, h);
  return widget;
}

// A picture of the console's resources at `place`.
void Picture(QWidget* parent, int id, const QRect& place) {
  auto* label = new QLabel(parent);
  label->setGeometry(place);
  // QIcon::pixmap may give a picture smaller than asked for, so the label's geometry, not the
  // picture, fixes the space taken.
  label->setPixmap(ConsoleIcon(id).pixmap(place.size()));
}

QLabel* ColouredLine(QWidget* parent, std::u16string_view text, QColor colour, int x, int y, int w) {
  auto* label = Place(new QLabel(Q(text), parent), x, y, w, 16);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QTreeWidget* ReportList(QWidget* parent, std::span<const char16_t* const> columns, std::span<const int> widths) {
  auto* list = new QTreeWidget(parent);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  QStringList headers;
  for (const char16_t* column : columns) headers << QString::fromUtf16(column);
  // The labels create the columns, so this has to run before the widths are set.
  list->setHeaderLabels(headers);
  for (std::size_t i = 0; i < widths.size(); ++i) list->setColumnWidth(static_cast<int>(i), widths[i]);
  return list;
}

// The list's selection mark: the current row, -1 for none.
int MarkOf(const QTreeWidget* list) {
  const QTreeWidgetItem* item = list->currentItem();
  // indexOfTopLevelItem takes a non-const pointer though it only looks the item up, hence the
  // cast. The current item counts here, not the selection.
  return item == nullptr ? -1 : list->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
}

QTime TimeOf(const TimeOfDay& t) { return QTime(t.hour, t.minute, t.second); }
// Milliseconds of the picker's time are dropped.
TimeOfDay TimeOfDayOf(const QTime& t) { return {t.hour(), t.minute(), t.second()}; }

}  // namespace

// ---------------------------------------------------------------------------
// The Job Scheduler window

JobSchedulerWindow::JobSchedulerWindow(JobSchedulerState& state, JobWindowServices& services, QWidget* parent)
    : QWidget(parent), state_(state), services_(services) {
  setWindowTitle(QStringLiteral("Job Scheduler"));
  setFixedSize(kSchedulerWidth, kSchedulerHeight);
  setFont(ConsoleFont());

  Place(new QGroupBox(this), 10, 5, 724, 120);
  Picture(this, 7574, QRect(30, 30, 100, 82));
  Place(new QGroupBox(QStringLiteral("Host Name :"), this), 150, 20, 570, 50);
  auto* host = Place(new QLabel(this), 162, 42, 550, 20);
  c_.hostLine = host;
  // Edit shares its place with Cancel, and OK with Save. The view state shows the first pair and
  // the edit state the second, so whoever shows one pair must hide the other.
  c_.edit = Place(new QPushButton(QStringLiteral("Edit"), this), 530, 88, 90, 25);
  c_.edit->setDefault(true);
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 630, 88, 90, 25);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 530, 88, 90, 25);
  c_.save = Place(new QPushButton(QStringLiteral("Save"), this), 630, 88, 90, 25);
  c_.add = Place(new QPushButton(QStringLiteral("Add Job.."), this), 10, 398, 110, 25);
  c_.modify = Place(new QPushButton(QStringLiteral("Modify Job.."), this), 130, 398, 110, 25);
  c_.remove = Place(new QPushButton(QStringLiteral("Delete Job"), this), 250, 398, 110, 25);
  Place(new QGroupBox(this), 10, 430, 724, 65);
  c_.removeAll = Place(new QCheckBox(QStringLiteral("Remove All Scheduled Jobs"), this), 25, 455, 260, 20);
  c_.removeAllOk = Place(new QPushButton(QStringLiteral("OK"), this), 630, 452, 90, 25);
  c_.list = Place(ReportList(this, kJobColumns, kJobColumnWidths), 10, 132, 724, 258);
  c_.list->setAccessibleName(QStringLiteral("Scheduled Job List"));
  c_.notice = Place(new QGroupBox(this), 370, 392, 364, 36);
  auto* line1 = ColouredLine(c_.notice, kTenJobsLine1, kRed, 4, 2, 356);
  auto* line2 = ColouredLine(c_.notice, kTenJobsLine2, kRed, 4, 18, 356);
  for (QLabel* line : {line1, line2}) {
    QFont small = line->font();
    small.setPixelSize(9);
    line->setFont(small);
  }
  c_.notice->hide();

  connect(c_.edit, &QPushButton::clicked, this, [this] { OnEdit(); });
  // OK and Cancel both only close. Edits that were not saved leave added or modified set, and the
  // next Open then replaces the table with the agent's.
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnClose(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnClose(); });
  connect(c_.save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(c_.add, &QPushButton::clicked, this, [this] { OnAddJob(); });
  connect(c_.modify, &QPushButton::clicked, this, [this] { OnModifyJob(); });
  connect(c_.remove, &QPushButton::clicked, this, [this] { OnDeleteJob(); });
  // clicked, unlike toggled, fires only for the user, so the many setChecked(false) calls below do
  // not run OnRemoveAllToggled.
  connect(c_.removeAll, &QCheckBox::clicked, this, [this] { OnRemoveAllToggled(); });
  connect(c_.removeAllOk, &QPushButton::clicked, this, [this] { OnRemoveAllOk(); });
  connect(c_.list, &QTreeWidget::itemClicked, this, [this] { OnListClick(); });

  // This needs the controls above to exist, as it touches nearly all of them.
  SetViewState();
  c_.cancel->hide();
  c_.save->hide();
}

// Changes only whether the buttons respond; showing and hiding is left to the callers.
void JobSchedulerWindow::SetButtons(std::initializer_list<QPushButton*> buttons, bool enabled) {
  for (QPushButton* button : buttons) button->setEnabled(enabled);
}

// The notice takes over from Add when the table is full. When it is not, Add is shown but keeps
// its enabled state, so callers that want it usable enable it themselves.
void JobSchedulerWindow::ShowNotice(bool tenJobs) {
  c_.notice->setVisible(tenJobs);
  c_.add->setVisible(!tenJobs);
  if (tenJobs) c_.add->setEnabled(false);
}

// Rebuilds the list from the table, one row per job in table order. The handlers use a row number
// as an index into the jobs, so rows must not be sorted, skipped or added on their own.
void JobSchedulerWindow::FillJobList() {
  const bool full = state_.table.count >= kMaxScheduledJobs;
  ShowNotice(full);
  c_.list->clear();
  const QIcon enabledIcon = ConsoleIcon(5610);
  const QIcon disabledIcon = ConsoleIcon(5611);
  for (std::size_t i = 0; i < state_.table.count; ++i) {
    const JobListRow row = JobListRowOf(state_.table.jobs[i]);
    // Constructing the item with the list as parent appends it and gives the list ownership.
    auto* item = new QTreeWidgetItem(c_.list);
    for (std::size_t k = 0; k < row.cells.size(); ++k) item->setText(static_cast<int>(k), Q(row.cells[k]));
    item->setIcon(0, row.enabled ? enabledIcon : disabledIcon);
  }
}

// The resting state: the jobs can be looked at but not changed, and only Edit, OK and the
// remove-all box are left to use. It does not touch the table or the flags, so unsaved changes
// remain recorded.
void JobSchedulerWindow::SetViewState() {
  c_.list->setEnabled(false);
  SetButtons({c_.edit, c_.ok}, true);
  c_.edit->show();
  c_.ok->show();
  SetButtons({c_.cancel, c_.save, c_.add, c_.modify, c_.remove}, false);
  c_.cancel->hide();
  c_.save->hide();
  // Add is shown here even for a full table; OnSave hides it again in that case.
  c_.add->show();
  c_.modify->show();
  c_.removeAllOk->setEnabled(false);
  c_.removeAll->setChecked(false);
  c_.list->clearSelection();
  // MarkOf reads the current item, which clearSelection leaves in place. Without this line a row
  // marked earlier would still count as chosen.
  c_.list->setCurrentItem(nullptr);
  c_.ok->setFocus();
}

// Opens the list for choosing and swaps the button pair. Cancel and Save are only shown here,
// still disabled from the view state, until OnEdit enables them; Modify and Delete wait for a
// click on a row.
void JobSchedulerWindow::SetEditState() {
  c_.list->setEnabled(true);
  const bool full = state_.table.count >= kMaxScheduledJobs;
  ShowNotice(full);
  if (!full) c_.add->setEnabled(true);
  c_.edit->hide();
  c_.ok->hide();
  c_.cancel->show();
  c_.save->show();
}

// Replaces the table and the list only after a good exchange; on failure both stay as they were.
// The flags are left to the callers, which know whether the table now matches the agent's.
bool JobSchedulerWindow::Fetch() {
  std::u16string request;
  if (!BuildOperationRequest(request, u"GetCurrentSchedulerSettings")) return false;
  const ExchangeResult result = services_.send(channels::SendGetCurrentSchedulerSettings, request);
  if (!result.ok()) return false;
  state_.table = ParseSchedulerSettings(result.reply);
  FillJobList();
  return true;
}

// Fetches only when the table was never loaded or has changed since; otherwise the list is shown
// again as it stands. False means that the exchange failed, the window is hidden and the
// connection loss has been reported.
bool JobSchedulerWindow::Open() {
  if (!state_.loaded || state_.added || state_.modified) {
    if (!Fetch()) {
      SetViewState();
      window()->hide();
      if (services_.connectionLost) services_.connectionLost();
      return false;
    }
    // Done only after a fetch: removing all jobs makes sense only when there are some.
    c_.removeAll->setEnabled(state_.table.count > 0);
    state_.loaded = true;
    state_.added = state_.modified = false;
  }
  c_.notice->setVisible(state_.table.count >= kMaxScheduledJobs);
  c_.hostLine->setText(QStringLiteral("Job Scheduling To The Host :  ") +
                       Q(services_.hostName ? services_.hostName() : std::u16string()));
  // OnClose and a successful save leave the window disabled as well as hidden, so showing it alone
  // would not make it usable.
  window()->setEnabled(true);
  window()->show();
  window()->raise();
  return true;
}

// The edit state comes first, because it shows Cancel and Save, which are then enabled and given
// the focus.
void JobSchedulerWindow::OnEdit() {
  SetEditState();
  SetButtons({c_.cancel, c_.save}, true);
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
  c_.save->setFocus();
}

// Leaves the table and its flags alone, so changes not yet sent are still marked when the window
// is opened again.
void JobSchedulerWindow::OnClose() {
  SetViewState();
  window()->hide();
  window()->setEnabled(false);
  if (services_.backToMain) services_.backToMain();
}

void JobSchedulerWindow::closeEvent(QCloseEvent* event) {
  // The event is refused so that Qt does not close the widget itself; OnClose hides the window and
  // brings back the main one.
  event->ignore();
  OnClose();
}

// Sends the whole table and returns true only when the agent reports success. The other outcomes
// are handled here before false is returned: a request that cannot be built, a failed exchange,
// and a refusal, after which the agent's own jobs are fetched and shown. Callers must therefore
// just stop on false.
bool JobSchedulerWindow::Apply() {
  std::u16string request;
  if (!BuildSchedulerRequest(request, state_.table)) {
    // Nothing goes out: an earlier request is never sent in its place.
    services_.prompt({std::u16string(kNotBuiltText), std::u16string(kNotSavedCaption), JobPromptIcon::kError, false});
    return false;
  }
  const ExchangeResult result = services_.send(channels::SendApplySchedulerSettings, request);
  // A failed exchange is treated as a lost connection: the window is put in its view state and
  // hidden before the main window takes over.
  if (!result.ok()) {
    SetViewState();
    window()->hide();
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (IsSuccessReply(result.reply)) return true;
  // The agent kept its jobs: say so and show them instead of the table it refused.
  services_.prompt({std::u16string(kNotSavedText), std::u16string(kNotSavedCaption), JobPromptIcon::kError, false});
  if (!Fetch()) {
    SetViewState();
    window()->hide();
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  // The table has just been read back, so it matches the agent's again and the next opening needs
  // no fetch.
  state_.loaded = true;
  state_.added = state_.modified = false;
  c_.removeAll->setEnabled(state_.table.count > 0);
  SetViewState();
  return false;
}

// Returns to the view state first, then sends. With nothing added or modified there is no exchange
// and the window simply stays open.
void JobSchedulerWindow::OnSave() {
  SetViewState();
  if (state_.table.count >= kMaxScheduledJobs) c_.add->hide();
  if (!state_.added && !state_.modified) return;
  // Cleared before sending, so that the next Open fetches the table whether the save succeeds or
  // breaks off. Only the read-back after a refusal sets it again.
  state_.loaded = false;
  if (!Apply()) return;
  window()->hide();
  window()->setEnabled(false);
  if (services_.backToMain) services_.backToMain();
  // The agent has taken the table, so no change is outstanding; loaded stays false and the next
  // opening still fetches.
  state_.added = state_.modified = false;
}

// Hands over to the settings window. This window stays hidden and disabled until
// ReturnFromSettings brings it back.
void JobSchedulerWindow::OnAddJob() {
  c_.removeAllOk->setEnabled(false);
  if (settings_ == nullptr) return;
  window()->setEnabled(false);
  window()->hide();
  settings_->BeginAdd();
}

void JobSchedulerWindow::OnModifyJob() {
  // The row is turned into an index before anything is hidden, so that without a marked job the
  // window stays as it is.
  const auto index = MarkedIndex(MarkOf(c_.list), state_.table.count);
  if (!index || settings_ == nullptr) return;
  window()->setEnabled(false);
  window()->hide();
  // Turned off here because an update returns through Leave(false), which does not disable them.
  // The rebuilt list has no marked row, so they must stay off until one is clicked.
  SetButtons({c_.modify, c_.remove, c_.removeAllOk}, false);
  c_.removeAll->setChecked(false);
  settings_->BeginModify(*index);
}

// Removes the marked job from the console's copy after a question; the agent keeps the job until
// the table is saved.
void JobSchedulerWindow::OnDeleteJob() {
  c_.removeAllOk->setEnabled(false);
  c_.removeAll->setChecked(false);
  const auto index = MarkedIndex(MarkOf(c_.list), state_.table.count);
  if (!index) return;
  const std::u16string question = u"If you delete the '" + state_.table.jobs[*index].JobName +
                                  u"' job, all scheduled tasks associated with it will be deleted.\n\nDo you want to "
                                  u"continue?";
  if (services_.prompt({question, u"Delete Job", JobPromptIcon::kQuestion, true}) == kJobAnswerYes) {
    RemoveJob(state_.table, *index);
    // The rows are dropped at once because the removal shifts the indexes of the jobs behind the
    // deleted one; for a table left empty, FillJobList is not called.
    c_.list->clear();
    c_.edit->hide();
    c_.ok->hide();
    c_.cancel->show();
    c_.save->show();
    SetButtons({c_.cancel, c_.save, c_.add}, true);
    SetButtons({c_.modify, c_.remove}, false);
    const bool any = state_.table.count > 0;
    if (any) FillJobList();
    c_.list->setEnabled(any);
    c_.removeAll->setEnabled(any);
    // One job fewer means there is room again. FillJobList does the same when jobs remain, so
    // these two lines matter when the last job was deleted.
    c_.add->show();
    c_.notice->hide();
  }
  // The table counts as changed whatever the answer: the next save sends it.
  state_.added = state_.modified = true;
}

// While the box is ticked, its own OK is the only button left enabled. The list stays usable so
// that clicking a row can call the removal off, as OnListClick unticks the box and enables the
// buttons again.
void JobSchedulerWindow::OnRemoveAllToggled() {
  if (c_.removeAll->isChecked()) {
    c_.removeAllOk->setEnabled(true);
    c_.removeAllOk->setFocus();
    SetButtons({c_.edit, c_.ok, c_.cancel, c_.save, c_.add, c_.modify, c_.remove}, false);
    c_.list->setEnabled(true);
    return;
  }
  c_.removeAllOk->setEnabled(false);
  SetButtons({c_.edit, c_.ok, c_.cancel, c_.save}, true);
  // Unticking picks the button pair from the flags: with unsaved changes Cancel and Save return
  // and the list stays open, without them Edit and OK return and the list is locked.
  const bool changed = state_.added || state_.modified;
  c_.edit->setVisible(!changed);
  c_.ok->setVisible(!changed);
  c_.cancel->setVisible(changed);
  c_.save->setVisible(changed);
  c_.list->setEnabled(changed);
  if (changed && state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
}

// Empties the table and sends it straight away, without a separate Save. Any answer but Yes goes
// back to the view state with the table untouched.
void JobSchedulerWindow::OnRemoveAllOk() {
  const std::u16string host = services_.hostName ? services_.hostName() : std::u16string();
  const std::u16string question = u"Are you sure you want to remove all scheduled jobs from '" + host +
                                  u"' System?\n\n All jobs and associated tasks will be deleted.";
  if (services_.prompt({question, u"Delete all Jobs", JobPromptIcon::kQuestion, true}) != kJobAnswerYes) {
    SetViewState();
    return;
  }
  // Set before sending, so that if the exchange fails the next Open fetches the jobs instead of
  // trusting the emptied table. It also stays set after success, which makes the next Open fetch
  // too.
  state_.modified = true;
  ClearJobTable(state_.table);
  if (!Apply()) return;
  c_.list->clear();
  c_.notice->hide();
  c_.add->show();
  c_.removeAll->setEnabled(false);
  SetViewState();
}

// A row with a name makes the job buttons usable and cancels a pending remove-all. Buttons of the
// hidden pair are enabled too, which has no visible effect, since visibility is not changed here.
void JobSchedulerWindow::OnListClick() {
  const auto index = MarkedIndex(MarkOf(c_.list), state_.table.count);
  // The index is tested first, so topLevelItem is asked only for a row that the table has.
  if (!index || c_.list->topLevelItem(static_cast<int>(*index))->text(0).isEmpty()) return;
  c_.removeAllOk->setEnabled(false);
  c_.removeAll->setChecked(false);
  SetButtons({c_.edit, c_.ok, c_.cancel, c_.save, c_.modify, c_.remove}, true);
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
}

// The way back from the settings window, after a save, an update or a cancel alike. The list is
// rebuilt from the table and the window stays in its edit state, because changes may be waiting to
// be sent.
void JobSchedulerWindow::ReturnFromSettings(bool disableModify) {
  FillJobList();
  c_.list->setEnabled(true);
  c_.edit->hide();
  c_.ok->hide();
  c_.cancel->show();
  c_.save->show();
  SetButtons({c_.cancel, c_.save}, true);
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
  if (disableModify) SetButtons({c_.modify, c_.remove}, false);
  c_.removeAll->setEnabled(state_.table.count > 0);
  window()->setEnabled(true);
  window()->show();
}

// ---------------------------------------------------------------------------
// The "Zelvane Action" page

JobActionsPage::JobActionsPage(QWidget* parent) : QWidget(parent) {
  setFixedSize(kPageRect.size());
  Place(new QGroupBox(QStringLiteral("General Actions"), this), 8, 2, 701, 150);
  Place(new QGroupBox(this), 14, 52, 689, 56);
  c_.wakeUp = Place(new QCheckBox(QStringLiteral("Wake Up from Standby"), this), 24, 24, 200, 20);
  c_.powerOff = Place(new QCheckBox(QStringLiteral("Enable Power Off **"), this), 20, 72, 156, 20);
  Place(new QLabel(QStringLiteral("Upon Idleness Of :"), this), 184, 72, 112, 20);
  c_.idle = Place(new QComboBox(this), 296, 70, 80, 22);
  c_.type = Place(new QComboBox(this), 380, 70, 88, 22);
  c_.appSensor = Place(new QCheckBox(QStringLiteral("Enable Application Sensor Policy "), this), 472, 72, 232, 20);
  c_.applyScheme = Place(new QCheckBox(QStringLiteral("Select Power Scheme"), this), 24, 118, 170, 20);
  c_.scheme = Place(new QComboBox(this), 200, 116, 240, 22);
  // Right-to-left layout puts the tick box to the right of its text.
  for (QCheckBox* box : {c_.wakeUp, c_.powerOff, c_.appSensor, c_.applyScheme}) box->setLayoutDirection(Qt::RightToLeft);
  // The list position is what gets translated into minutes, so the entries must keep the order of
  // IdleLabels.
  for (std::u16string_view label : IdleLabels()) c_.idle->addItem(Q(label));
  for (std::u16string_view type : kPowerOffTypes) c_.type->addItem(Q(type));
  ColouredLine(this, u" *  Please check  'Enable Job'  check box to activate and run the scheduled job.", kRed, 10, 160,
               700);
  ColouredLine(this,
               u"**  Power Off option will be tried after specified idleness duration, in case the system is not idle "
               u"at the scheduled time",
               kGreen, 10, 184, 700);
  ColouredLine(this, u"     and also this condition is applicable only on systems where snooze settings is not set.",
               kGreen, 10, 202, 700);

  // toggled also fires when code changes the box, so Load enables the dependent fields merely by
  // ticking it.
  connect(c_.powerOff, &QCheckBox::toggled, this, [this](bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{c_.idle, c_.type, c_.appSensor}) w->setEnabled(on);
  });
  connect(c_.applyScheme, &QCheckBox::toggled, this, [this](bool on) { c_.scheme->setEnabled(on); });
  Reset();
}

// The names are kept beside the combo box in the same order, so that an index found in schemes_ by
// Load is also the entry to select. Refilling drops the scheme chosen before.
void JobActionsPage::SetSchemeNames(const std::vector<std::u16string>& names) {
  schemes_ = names;
  c_.scheme->clear();
  for (const std::u16string& name : names) c_.scheme->addItem(Q(name));
}

void JobActionsPage::Reset() {
  for (QCheckBox* box : {c_.powerOff, c_.wakeUp, c_.applyScheme, c_.appSensor}) box->setChecked(false);
  // Disabled explicitly, since a box that was already unticked emits no toggled signal. That is
  // the case when the constructor calls this.
  for (QWidget* w : std::initializer_list<QWidget*>{c_.idle, c_.type, c_.scheme, c_.appSensor}) w->setEnabled(false);
  c_.wakeUp->setEnabled(true);
  c_.idle->setCurrentIndex(0);
  c_.type->setCurrentIndex(0);
  // With no schemes there is no entry 0 to choose, so the box is left at -1, no selection.
  c_.scheme->setCurrentIndex(c_.scheme->count() > 0 ? 0 : -1);
}

void JobActionsPage::EnableWakeUp(bool enabled) {
  // Unticked before being disabled, because StoreInto reads the tick whether or not the box is
  // enabled.
  if (!enabled) c_.wakeUp->setChecked(false);
  c_.wakeUp->setEnabled(enabled);
}

// Writes the page into the job. Options that are off are stored as empty or zero values, so
// choices still standing in disabled fields do not end up in the record.
void JobActionsPage::StoreInto(JobRecord& job) const {
  job.WakeUp = c_.wakeUp->isChecked();
  job.PowerOffFlag = false;
  job.IdleLabel.clear();
  job.IdleForMinutes = 0;
  job.PowerOffType.clear();
  job.AppSensorFlag = false;
  if (c_.powerOff->isChecked()) {
    job.PowerOffFlag = true;
    job.IdleLabel = U(c_.idle->currentText());
    // currentIndex is -1 when nothing is chosen, and cast to an unsigned type that would be a huge
    // index; the lower bound turns it into entry 0.
    job.IdleForMinutes = IdleMinutesOfIndex(static_cast<std::size_t>(std::max(0, c_.idle->currentIndex())));
    job.PowerOffType = U(c_.type->currentText());
    job.AppSensorFlag = c_.appSensor->isChecked();
  }
  job.ApplySchemeFlag = false;
  job.SchemeName.clear();
  if (c_.applyScheme->isChecked()) {
    job.ApplySchemeFlag = true;
    job.SchemeName = U(c_.scheme->currentText());
  }
}

// Sets only what the job has switched on and does not clear the rest. The page must therefore be
// reset first, which BeginModify does by way of BeginAdd.
void JobActionsPage::Load(const JobRecord& job) {
  c_.wakeUp->setChecked(job.WakeUp);
  if (job.PowerOffFlag) {
    c_.powerOff->setChecked(true);
    c_.appSensor->setChecked(job.AppSensorFlag);
    // Minutes the list does not offer show as its nearest entry below.
    c_.idle->setCurrentIndex(static_cast<int>(IdleIndexOfMinutes(job.IdleForMinutes)));
    const std::vector<std::u16string> types(kPowerOffTypes.begin(), kPowerOffTypes.end());
    // A type that is not in the list falls back to the first entry.
    c_.type->setCurrentIndex(static_cast<int>(SelectNameIndex(types, job.PowerOffType).value_or(0)));
  }
  if (job.ApplySchemeFlag) {
    c_.applyScheme->setChecked(true);
    const auto index = SelectNameIndex(schemes_, job.SchemeName);
    // A scheme that is no longer in the list shows as no selection, not as the first entry, so
    // that the job does not seem to use another scheme.
    c_.scheme->setCurrentIndex(index ? static_cast<int>(*index) : -1);
  }
}

// ---------------------------------------------------------------------------
// The "Run Task" page

JobTasksPage::JobTasksPage(StagedPrograms& staged, JobWindowServices& services, QWidget* parent)
    : QWidget(parent), staged_(staged), services_(services) {
  setFixedSize(kPageRect.size());
  Place(new QGroupBox(this), 8, 2, 430, 108);
  Place(new QGroupBox(this), 446, 2, 263, 108);
  Place(new QLabel(QStringLiteral(".exe/.bat File Path :"), this), 18, 12, 200, 18);
  c_.path = Place(new QLineEdit(this), 18, 30, 370, 22);
  c_.path->setMaxLength(static_cast<int>(kProgramPathInputChars));
  c_.browse = Place(new QPushButton(QStringLiteral("..."), this), 394, 30, 34, 22);
  Place(new QLabel(QStringLiteral("Command Line Parameters :"), this), 18, 58, 200, 18);
  c_.parameters = Place(new QLineEdit(this), 18, 76, 370, 22);
  c_.parameters->setMaxLength(static_cast<int>(kProgramParametersInputChars));
  c_.repeat = Place(new QCheckBox(QStringLiteral("Repeat Interval :"), this), 456, 14, 120, 20);
  c_.repeat->setLayoutDirection(Qt::RightToLeft);
  c_.interval = Place(new QComboBox(this), 584, 12, 110, 22);
  // The position in this list is translated into minutes by ReadInputs and back by
  // OnListActivated, so the order of RepeatLabels must be kept.
  for (std::u16string_view label : RepeatLabels()) c_.interval->addItem(Q(label));
  Place(new QLabel(QStringLiteral("End Time :"), this), 470, 44, 100, 18);
  c_.endTime = Place(new QTimeEdit(this), 584, 42, 110, 22);
  c_.endTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
  // Update and Add share one place; the page shows Add normally and Update while a listed program
  // is being edited.
  c_.update = Place(new QPushButton(QStringLiteral("Update Task"), this), 456, 76, 115, 25);
  c_.add = Place(new QPushButton(QStringLiteral("Add Task"), this), 456, 76, 115, 25);
  c_.remove = Place(new QPushButton(QStringLiteral("Delete"), this), 584, 76, 110, 25);
  c_.list = Place(ReportList(this, kProgramColumns, kProgramColumnWidths), 8, 114, 701, 84);
  c_.list->setAccessibleName(QStringLiteral("Scheduled Task List"));
  ColouredLine(this, u"a) If entered path is not found, then the .exe/.bat file is neglected for execution.", kRed, 10,
               200, 700);
  ColouredLine(this, u"b) To modify the entered .exe/.bat details, double click that entry in the above list.", kRed,
               10, 216, 700);

  connect(c_.add, &QPushButton::clicked, this, [this] { OnAddTask(); });
  connect(c_.update, &QPushButton::clicked, this, [this] { OnUpdateTask(); });
  connect(c_.remove, &QPushButton::clicked, this, [this] { OnDeleteTask(); });
  connect(c_.browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  // clicked covers only the user's own change. Code that sets this box enables or disables the
  // interval and end time itself.
  connect(c_.repeat, &QCheckBox::clicked, this, [this] { OnRepeatToggled(); });
  connect(c_.list, &QTreeWidget::itemClicked, this, [this] { OnListClick(); });
  connect(c_.list, &QTreeWidget::itemActivated, this, [this] { OnListActivated(); });
  Reset();
}

int JobTasksPage::SelectionMark() const { return MarkOf(c_.list); }

bool JobTasksPage::HasInput() const { return !c_.path->text().isEmpty() || !c_.parameters->text().isEmpty(); }

// Enabling does not reach the interval and the end time, as they depend on the repeat box. The
// list and Delete are left out, so a full list can still be shortened or edited.
void JobTasksPage::EnableProgramInputs(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{c_.path, c_.parameters, c_.browse, c_.repeat, c_.add, c_.update})
    w->setEnabled(enabled);
  if (!enabled) {
    c_.interval->setEnabled(false);
    c_.endTime->setEnabled(false);
  }
}

// Empties the fields and ends any editing: Add takes the place of Update and the remembered
// program index is dropped. Neither the list nor the staged programs change.
void JobTasksPage::ClearProgramInputs() {
  c_.path->clear();
  c_.parameters->clear();
  c_.interval->setCurrentIndex(0);
  c_.interval->setEnabled(false);
  c_.repeat->setChecked(false);
  c_.endTime->setTime(services_.now ? services_.now().time() : QTime::currentTime());
  c_.endTime->setEnabled(false);
  c_.remove->setEnabled(false);
  c_.update->hide();
  c_.add->show();
  editedProgram_.reset();
}

// The staged programs are not emptied here. BeginAdd and Leave replace them before calling this,
// since otherwise the list would be empty while programs were still staged.
void JobTasksPage::Reset() {
  EnableProgramInputs(true);
  ClearProgramInputs();
  c_.list->clear();
}

// Shows the staged programs in their order, so that a row number is also the index of its entry.
// The inputs are enabled only while there is room for another program, so deleting from a full
// list opens them again.
void JobTasksPage::FillActionList() {
  EnableProgramInputs(staged_.count < kMaxJobActions);
  c_.list->clear();
  for (const JobAction& program : staged_.Programs()) {
    const ProgramListRow row = ProgramListRowOf(program);
    auto* item = new QTreeWidgetItem(c_.list);
    for (std::size_t k = 0; k < row.cells.size(); ++k) item->setText(static_cast<int>(k), Q(row.cells[k]));
  }
}

bool JobTasksPage::ValidateRunTaskPath() {
  const std::u16string path = U(c_.path->text());
  const auto refusal = CheckProgramPath(path);
  if (!refusal) return true;
  if (path.empty()) c_.path->clear();
  // The inputs are kept after the message, so the user can correct the path.
  services_.prompt({refusal->text, refusal->caption, JobPromptIcon::kWarning, false});
  return false;
}

// The interval and end time are taken over only with the repeat box ticked; otherwise those fields
// of the program keep their defaults.
std::optional<JobAction> JobTasksPage::ReadInputs() {
  if (!ValidateRunTaskPath()) return std::nullopt;
  JobAction program;
  program.ProgramPath = U(c_.path->text());
  program.ProgramParameters = U(c_.parameters->text());
  if (c_.repeat->isChecked()) {
    program.Repeat = true;
    program.EndTime = FormatTimeOfDay(TimeOfDayOf(c_.endTime->time()));
    program.RepeatLabel = U(c_.interval->currentText());
    program.RepeatMinutes = RepeatMinutesOfIndex(static_cast<std::size_t>(std::max(0, c_.interval->currentIndex())));
  }
  return program;
}

// Stages the program in the inputs and lets the result decide what follows. The job table is not
// touched; the program reaches it when the job is saved or updated.
void JobTasksPage::OnAddTask() {
  const auto program = ReadInputs();
  if (!program) return;
  switch (AddStagedProgram(staged_, *program)) {
    case StageResult::kDuplicatePath: {
      const Refusal refusal = DuplicateProgramRefusal(program->ProgramPath);
      services_.prompt({refusal.text, refusal.caption, JobPromptIcon::kWarning, false});
      ClearProgramInputs();
      return;
    }
    // Nothing was added, so the typed text stays, but the inputs are locked.
    case StageResult::kFull:
      EnableProgramInputs(false);
      return;
    case StageResult::kAdded:
      FillActionList();
      ClearProgramInputs();
      return;
    // The program was added and took the last place. It is listed before the notice appears, so
    // the user sees that it was accepted.
    case StageResult::kAddedLimitReached: {
      FillActionList();
      ClearProgramInputs();
      const Refusal notice = ProgramLimitNotice();
      services_.prompt({notice.text, notice.caption, JobPromptIcon::kInformation, false});
      EnableProgramInputs(false);
      return;
    }
  }
}

void JobTasksPage::OnUpdateTask() {
  if (!editedProgram_) return;
  const auto program = ReadInputs();
  // A refused path leaves the page in editing mode with the same index, so Update can be pressed
  // again.
  if (!program) return;
  UpdateStagedProgram(staged_, *editedProgram_, *program);
  FillActionList();
  // Cleared last, because this drops editedProgram_, which the update above still needs.
  ClearProgramInputs();
}

void JobTasksPage::OnDeleteTask() {
  // Only a program the list has selected is ever dropped.
  const auto index = MarkedIndex(SelectionMark(), staged_.count);
  if (!index) return;
  DeleteStagedProgram(staged_, *index);
  FillActionList();
  // Also ends an edit in progress: deleting an entry may move others to new positions, so a
  // remembered index could point to a different program.
  ClearProgramInputs();
}

void JobTasksPage::OnBrowse() {
  // The page takes no input while the dialog is open. A cancelled dialog, or none provided, leaves
  // the path as it was.
  setEnabled(false);
  const auto path = services_.chooseProgram ? services_.chooseProgram() : std::nullopt;
  if (path) c_.path->setText(Q(*path));
  setEnabled(true);
}

void JobTasksPage::OnRepeatToggled() {
  const bool on = c_.repeat->isChecked();
  c_.interval->setEnabled(on);
  c_.endTime->setEnabled(on);
}

// A single click only makes Delete available; the fields are filled when the row is activated.
void JobTasksPage::OnListClick() {
  if (MarkedIndex(SelectionMark(), staged_.count)) c_.remove->setEnabled(true);
}

// Loads the marked program into the fields and switches the page from adding to updating. The
// staged entry itself changes only when Update is pressed.
void JobTasksPage::OnListActivated() {
  const auto index = MarkedIndex(SelectionMark(), staged_.count);
  if (!index) return;
  c_.remove->setEnabled(false);
  c_.update->show();
  c_.add->hide();
  // A full list has its inputs locked, but editing an entry needs them. Add is hidden at this
  // point, so no further program can be added this way, and FillActionList locks them again after
  // the update.
  if (staged_.count >= kMaxJobActions) EnableProgramInputs(true);
  editedProgram_ = *index;
  const JobAction& program = staged_.entries[*index];
  c_.parameters->setText(Q(program.ProgramParameters));
  c_.path->setText(Q(program.ProgramPath));
  c_.repeat->setChecked(program.Repeat);
  // Setting the box from code does not run OnRepeatToggled, so both fields are switched here to
  // match.
  c_.interval->setEnabled(program.Repeat);
  c_.endTime->setEnabled(program.Repeat);
  if (program.Repeat) {
    // An end time that cannot be read leaves the picker at the time it already shows.
    if (const auto end = ParseTimeOfDay(program.EndTime)) c_.endTime->setTime(TimeOf(*end));
    c_.interval->setCurrentIndex(static_cast<int>(RepeatIndexOfMinutes(program.RepeatMinutes)));
  }
}

// ---------------------------------------------------------------------------
// The Job Settings window

JobSettingsWindow::JobSettingsWindow(JobSchedulerState& state, JobWindowServices& services,
                                     JobSchedulerWindow& scheduler, QWidget* parent, QWidget* actionsHost,
                                     QWidget* tasksHost)
    : QWidget(parent), state_(state), services_(services), scheduler_(scheduler) {
  setWindowTitle(QStringLiteral("Job Settings"));
  setFixedSize(kSettingsWidth, kSettingsHeight);
  setFont(ConsoleFont());

  c_.tabs = Place(new QTabBar(this), kPageRect.x(), kPageRect.y() - 24, kPageRect.width(), 24);
  c_.tabs->addTab(QStringLiteral("Zelvane Action"));
  c_.tabs->addTab(QStringLiteral("Run Task"));
  // The pages sit in the hosts given (the window's page windows), else in
  // this widget at the place of the page windows.
  actions_ = new JobActionsPage(actionsHost != nullptr ? actionsHost : this);
  // The page works directly on this window's staged_, so programs added there are present when
  // ReadJob collects the job.
  tasks_ = new JobTasksPage(staged_, services_, tasksHost != nullptr ? tasksHost : this);
  // The frame is what gets shown or hidden when the tab changes: the host window when there is
  // one, else the page itself.
  actionsFrame_ = actionsHost != nullptr ? actionsHost : actions_;
  tasksFrame_ = tasksHost != nullptr ? tasksHost : tasks_;
  // Inside a host the page stays at the host's origin; only without one does it have to be moved
  // to its place in this window.
  if (actionsHost == nullptr) actions_->move(kPageRect.topLeft());
  if (tasksHost == nullptr) tasks_->move(kPageRect.topLeft());
  // Shown once here, because with hosts the tabs switch only the hosts and the pages inside must
  // already be visible.
  actions_->show();
  tasks_->show();
  // Page windows made before this widget would lie under it.
  if (actionsHost != nullptr) actionsHost->raise();
  if (tasksHost != nullptr) tasksHost->raise();

  Picture(this, 7575, QRect(15, 15, 68, 72));
  Place(new QGroupBox(this), 100, 8, 350, 112);
  Place(new QLabel(QStringLiteral("Job Name :"), this), 110, 22, 100, 20);
  c_.name = Place(new QLineEdit(this), 215, 20, 225, 22);
  c_.name->setMaxLength(static_cast<int>(kJobNameInputChars));
  Place(new QLabel(QStringLiteral("Job Description :"), this), 110, 50, 100, 20);
  c_.description = Place(new QPlainTextEdit(this), 215, 50, 225, 62);
  Place(new QGroupBox(QStringLiteral("Job start time :"), this), 460, 8, 274, 52);
  c_.startTimeSet = Place(new QCheckBox(this), 472, 30, 18, 20);
  c_.startTime = Place(new QTimeEdit(this), 494, 28, 120, 22);
  c_.startTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
  Place(new QGroupBox(this), 460, 66, 274, 54);
  c_.enabled = Place(new QCheckBox(QStringLiteral("Enable Job*"), this), 472, 84, 150, 20);
  c_.enabled->setLayoutDirection(Qt::RightToLeft);

  Place(new QGroupBox(QStringLiteral("Execute :"), this), 10, 126, 724, 118);
  c_.onDate = Place(new QRadioButton(QStringLiteral("On Date"), this), 22, 148, 90, 20);
  c_.weekly = Place(new QRadioButton(QStringLiteral("Weekly"), this), 22, 178, 90, 20);
  c_.monthly = Place(new QRadioButton(QStringLiteral("Monthly"), this), 22, 208, 90, 20);
  c_.date = Place(new QDateEdit(this), 130, 146, 230, 22);
  c_.date->setDisplayFormat(QStringLiteral("dddd, MMMM dd, yyyy"));
  // One row, 62 pixels apart: Sunday at x 130, Saturday at 130 + 6 * 62 = 502. The month boxes
  // cover the same area, so only one of the two sets may be visible.
  for (std::size_t d = 0; d < c_.days.size(); ++d)
    c_.days[d] = Place(new QCheckBox(QString::fromUtf16(kDayBoxes[d]), this), 130 + static_cast<int>(d) * 62, 178, 58, 20);
  // Two rows of six. August, m = 7, falls in column 1 of row 1, at x 130 + 58 = 188 and y 178 + 30
  // = 208.
  for (std::size_t m = 0; m < c_.months.size(); ++m)
    c_.months[m] = Place(new QCheckBox(QString::fromUtf16(kMonthBoxes[m]), this),
                         130 + static_cast<int>(m % 6) * 58, 178 + static_cast<int>(m / 6) * 30, 56, 20);
  c_.startDayFrame = Place(new QGroupBox(QStringLiteral("Job Start On :"), this), 500, 170, 110, 52);
  c_.endDayFrame = Place(new QGroupBox(QStringLiteral("Job End On :"), this), 618, 170, 110, 52);
  c_.startDay = Place(new QComboBox(this), 512, 192, 86, 22);
  c_.endDay = Place(new QComboBox(this), 630, 192, 86, 22);
  // Entry 0 is day 1, so the list position is the day less one.
  for (int day = 1; day <= 31; ++day) {
    c_.startDay->addItem(Q(DayOfMonthText(day)));
    c_.endDay->addItem(Q(DayOfMonthText(day)));
  }
  // Save and Update share one place; which of them is shown tells whether a job is being added or
  // modified.
  c_.save = Place(new QPushButton(QStringLiteral("Save"), this), 534, 524, 95, 26);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 639, 524, 95, 26);
  c_.update = Place(new QPushButton(QStringLiteral("Update"), this), 534, 524, 95, 26);

  connect(c_.tabs, &QTabBar::currentChanged, this, [this](int page) { SelectJobPage(page); });
  for (QRadioButton* radio : {c_.onDate, c_.weekly, c_.monthly})
    connect(radio, &QRadioButton::clicked, this, [this] { OnKindChanged(); });
  connect(c_.startTimeSet, &QCheckBox::toggled, this, [this](bool on) { c_.startTime->setEnabled(on); });
  // Shortening the text fires textChanged again from inside this handler; the second run finds the
  // text within the limit and stops.
  connect(c_.description, &QPlainTextEdit::textChanged, this, [this] {
    // The field takes at most 255 characters.
    const QString text = c_.description->toPlainText();
    if (text.size() > static_cast<qsizetype>(kJobDescriptionInputChars))
      c_.description->setPlainText(text.left(static_cast<qsizetype>(kJobDescriptionInputChars)));
  });
  connect(c_.save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(c_.update, &QPushButton::clicked, this, [this] { OnUpdate(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

  c_.update->hide();
  c_.startTimeSet->setChecked(true);
  ResetScheduleKind();
  SelectJobPage(0);
}

// Called both by the tab bar and from code. Changing the tab calls this again through
// currentChanged with the same page, which then sets the same visibility.
void JobSettingsWindow::SelectJobPage(int page) {
  if (c_.tabs->currentIndex() != page) c_.tabs->setCurrentIndex(page);
  actionsFrame_->setVisible(page == 0);
  tasksFrame_->setVisible(page == 1);
}

// Shows the fields of the ticked kind and hides the others, which overlap them. It must be called
// after code ticks a radio button, since only a user's click leads to OnKindChanged.
void JobSettingsWindow::ShowKindControls() {
  const bool weekly = c_.weekly->isChecked();
  const bool monthly = c_.monthly->isChecked();
  c_.date->setVisible(c_.onDate->isChecked());
  for (QCheckBox* box : c_.days) box->setVisible(weekly);
  for (QCheckBox* box : c_.months) box->setVisible(monthly);
  for (QWidget* w : std::initializer_list<QWidget*>{c_.startDay, c_.endDay, c_.startDayFrame, c_.endDayFrame})
    w->setVisible(monthly);
}

void JobSettingsWindow::OnKindChanged() {
  // A monthly job has no wake-up.
  actions_->EnableWakeUp(!c_.monthly->isChecked());
  ShowKindControls();
}

// Ticking one radio button unticks the other two. The wake-up box is not handled here, so callers
// reset the actions page as well.
void JobSettingsWindow::ResetScheduleKind() {
  c_.onDate->setChecked(true);
  c_.date->setDate(services_.now ? services_.now().date() : QDate::currentDate());
  c_.startDay->setCurrentIndex(0);
  c_.endDay->setCurrentIndex(0);
  for (QCheckBox* box : c_.days) box->setChecked(false);
  for (QCheckBox* box : c_.months) box->setChecked(false);
  ShowKindControls();
}

// Prepares an empty job starting at the current time and shows the window. BeginModify runs this
// too and then fills in its job, so whatever is reset here is what a modified job starts from.
void JobSettingsWindow::BeginAdd() {
  editedIndex_.reset();
  // Emptied before the tasks page is reset, so that its cleared list and the staged programs
  // agree.
  staged_ = StagedPrograms{};
  c_.name->clear();
  c_.description->clear();
  ResetScheduleKind();
  actions_->Reset();
  tasks_->Reset();
  c_.save->show();
  c_.update->hide();
  SelectJobPage(0);
  c_.startTime->setTime(services_.now ? services_.now().time() : QTime::currentTime());
  c_.startTimeSet->setChecked(true);
  c_.enabled->setChecked(true);
  window()->setEnabled(true);
  window()->show();
  c_.name->setFocus();
}

bool JobSettingsWindow::BeginModify(std::size_t index) {
  if (index >= state_.table.count) return false;
  // Must come before the loading below: the loaders set only what the job has, and BeginAdd drops
  // editedIndex_, which is set right after it.
  BeginAdd();
  editedIndex_ = index;
  c_.save->hide();
  c_.update->show();
  JobRecord job;
  // A copy is read, so the job in the table stays unchanged until Update replaces it.
  CopyJobRecord(state_.table.jobs[index], job);
  staged_ = StagedPrograms{};
  // Only the first ActionCount entries of the job's array are in use.
  for (const JobAction& program : std::span<const JobAction>(job.Actions.data(), job.ActionCount))
    staged_.entries[staged_.count++] = program;

  // A start time that does not read leaves the picker at "none": Update then asks for one.
  const auto start = ParseTimeOfDay(job.StartTimeText);
  if (start) c_.startTime->setTime(TimeOf(*start));
  c_.startTimeSet->setChecked(start.has_value());
  c_.name->setText(Q(job.JobName));
  c_.enabled->setChecked(job.JobEnabled);
  // Qt does not untick the checked button of an exclusive set, so for another kind this one stays
  // on until the weekly or monthly button is ticked below. A record with no kind at all therefore
  // shows as On Date.
  c_.onDate->setChecked(job.OnDateKind);
  if (job.OnDateKind)
    if (const auto date = ParseDate(job.DateText)) c_.date->setDate(QDate(date->year, date->month, date->day));
  c_.weekly->setChecked(job.WeeklyKind);
  for (std::size_t d = 0; d < c_.days.size(); ++d) c_.days[d]->setChecked(job.Weekdays[d]);
  c_.monthly->setChecked(job.MonthlyKind);
  for (std::size_t m = 0; m < c_.months.size(); ++m) c_.months[m]->setChecked(job.Months[m]);
  if (job.MonthlyKind) {
    std::vector<std::u16string> days;
    for (int day = 1; day <= 31; ++day) days.push_back(DayOfMonthText(day));
    // The texts are listed in the order of the combo box, so day 15 is found at index 14 in both.
    // A text that matches no day selects day 1.
    c_.startDay->setCurrentIndex(static_cast<int>(SelectNameIndex(days, job.MonthStartDay).value_or(0)));
    c_.endDay->setCurrentIndex(static_cast<int>(SelectNameIndex(days, job.MonthEndDay).value_or(0)));
  }
  ShowKindControls();
  c_.description->setPlainText(Q(job.JobDescription));
  actions_->Load(job);
  // After Load, because Load takes the wake-up tick from the record; for a monthly job this
  // removes it again.
  actions_->EnableWakeUp(!job.MonthlyKind);
  // Filling comes first and locks the inputs when the list is full; the clearing after it does not
  // unlock them.
  tasks_->FillActionList();
  tasks_->ClearProgramInputs();
  return true;
}

// Builds a new record from the window and the pages without changing the table. The checks run in
// order, name, duplicate name, start time, and the first one that fails shows its message and ends
// the reading.
std::optional<JobRecord> JobSettingsWindow::ReadJob(bool duplicateTest) {
  const std::u16string name = U(c_.name->text());
  auto refusal = CheckJobName(name);
  if (refusal && name.empty()) c_.name->clear();
  // The index of the job being modified goes along; it is empty when a job is added.
  if (!refusal && duplicateTest) refusal = CheckDuplicateJobName(state_.table, name, editedIndex_);
  if (refusal) {
    services_.prompt({refusal->text, refusal->caption, JobPromptIcon::kWarning, false});
    return std::nullopt;
  }
  if (!c_.startTimeSet->isChecked()) {
    services_.prompt({std::u16string(kNoStartTimeText), std::u16string(kNoStartTimeCaption), JobPromptIcon::kWarning,
                      false});
    return std::nullopt;
  }
  // Starting from a fresh record, the fields of the kinds that are not ticked keep their defaults.
  JobRecord job;
  job.JobEnabled = c_.enabled->isChecked();
  job.JobName = name;
  job.StartTimeText = FormatTimeOfDay(TimeOfDayOf(c_.startTime->time()));
  if (c_.onDate->isChecked()) {
    job.OnDateKind = true;
    const QDate date = c_.date->date();
    job.DateText = FormatDate({date.year(), date.month(), date.day()});
  }
  if (c_.weekly->isChecked()) {
    job.WeeklyKind = true;
    for (std::size_t d = 0; d < c_.days.size(); ++d) job.Weekdays[d] = c_.days[d]->isChecked();
  }
  if (c_.monthly->isChecked()) {
    job.MonthlyKind = true;
    job.MonthStartDay = U(c_.startDay->currentText());
    job.MonthEndDay = U(c_.endDay->currentText());
    for (std::size_t m = 0; m < c_.months.size(); ++m) job.Months[m] = c_.months[m]->isChecked();
  }
  actions_->StoreInto(job);
  job.JobDescription = U(c_.description->toPlainText());
  for (std::size_t k = 0; k < staged_.count; ++k) job.Actions[k] = staged_.entries[k];
  job.ActionCount = staged_.count;
  return job;
}

void JobSettingsWindow::OnSave() {
  state_.added = true;
  const auto job = ReadJob(true);
  if (!job) return;
  // Asked only for a job without programs. Yes opens the Run Task page and stores nothing yet; any
  // other answer saves the job as it is.
  if (staged_.count == 0 &&
      services_.prompt({u"This Job does not have any task defined.\nDo you want configure tasks for this job now?",
                        u"No Task Defined", JobPromptIcon::kQuestion, true}) == kJobAnswerYes) {
    SelectJobPage(1);
    return;
  }
  // If the table does not take the job, the window stays open with the input still in it.
  if (!AppendJob(state_.table, *job)) return;
  Leave(true);
}

void JobSettingsWindow::OnUpdate() {
  state_.modified = true;
  if (!editedIndex_) return;
  // Wake-up tasks are named after their job: two jobs of one name would share them.
  const auto job = ReadJob(true);
  if (!job) return;
  // The job is stored at the index it was opened from. Unlike when adding, there is no question
  // about missing programs.
  ReplaceJob(state_.table, *editedIndex_, *job);
  Leave(false);
}

// Asks only when there is something to lose: a name, a description, typed program inputs or staged
// programs. Ticks and pickers do not count. A modified job normally has a name, so closing it asks
// even when nothing was changed.
bool JobSettingsWindow::AskToDiscard(std::u16string_view caption) {
  const bool input = !c_.name->text().isEmpty() || !c_.description->toPlainText().isEmpty() || tasks_->HasInput() ||
                     staged_.count > 0;
  if (!input) return true;
  return services_.prompt({u"Are you sure you want to cancel the changes?", std::u16string(caption),
                           JobPromptIcon::kQuestion, true}) == kJobAnswerYes;
}

void JobSettingsWindow::OnCancel() {
  if (!AskToDiscard(u"Entered Exe details are not saved")) return;
  Leave(true);
}

void JobSettingsWindow::closeEvent(QCloseEvent* event) {
  // Refused so that Qt does not close the widget itself; the window may have to stay if the user
  // keeps the changes.
  event->ignore();
  OnCloseBox();
}

void JobSettingsWindow::OnCloseBox() {
  if (!AskToDiscard(u"Changes not saved")) return;
  // Closed in the modifying mode, the window goes back to adding: the next
  // "Add Job.." never writes over the job modified last.
  Leave(false);
}

// The common end of saving, updating, cancelling and closing. By now the job is either in the
// table or given up, so the inputs, the staged programs and the edited index are all dropped.
void JobSettingsWindow::Leave(bool disableModify) {
  staged_ = StagedPrograms{};
  editedIndex_.reset();
  window()->hide();
  c_.name->clear();
  c_.enabled->setChecked(false);
  ResetScheduleKind();
  actions_->Reset();
  tasks_->Reset();
  c_.description->clear();
  c_.save->show();
  c_.update->hide();
  // Last, because it rebuilds the list from the table and shows the list window in place of this
  // one.
  scheduler_.ReturnFromSettings(disableModify);
}

}  // namespace zlv::console
