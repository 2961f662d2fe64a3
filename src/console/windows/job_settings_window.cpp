/*
 * Builds one job record from a form and puts it in the shared job table, or loads a table entry
 * back into the form. BeginAdd resets the form and shows the window; BeginModify runs BeginAdd
 * first, then lays the stored job over it and remembers its index. Programs are kept in staged_,
 * which the tasks page edits by reference, and reach the table only when ReadJob copies them into
 * the record. OnSave appends that record and OnUpdate replaces the remembered entry. Each way out
 * ends in Leave, which resets the form and gives control back to the scheduler window.
 */
#include "console/windows/job_settings_window.h"

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTimeEdit>

#include "console/windows/job_window_parts.h"
#include "console/windows/window_parts.h"

namespace zlv::console {

using namespace job_parts;

namespace {

// The window's client size.
constexpr int kSettingsWidth = 744;
constexpr int kSettingsHeight = 560;

// Box d stands for Weekdays[d] of a job record, so the order, Sunday first, is part of the stored
// data and not only of the layout.
constexpr std::array<const char16_t*, 7> kDayBoxes = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
// Box m stands for Months[m] in the same way: January is 0 and December is 11.
constexpr std::array<const char16_t*, 12> kMonthBoxes = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                         u"July", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

constexpr std::u16string_view kNoStartTimeText = u"Please choose the time the job starts at.";
constexpr std::u16string_view kNoStartTimeCaption = u"No Start Time";

}  // namespace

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
  // The page keeps a reference to staged_, so this window always assigns to staged_ in place and
  // the page sees the change at once.
  tasks_ = new JobTasksPage(staged_, services_, tasksHost != nullptr ? tasksHost : this);
  // SelectJobPage shows and hides these frames, not the pages. With a host the frame is the host
  // and the page inside it stays shown; without one the page is its own frame.
  actionsFrame_ = actionsHost != nullptr ? actionsHost : actions_;
  tasksFrame_ = tasksHost != nullptr ? tasksHost : tasks_;
  if (actionsHost == nullptr) actions_->move(kPageRect.topLeft());
  if (tasksHost == nullptr) tasks_->move(kPageRect.topLeft());
  actions_->show();
  tasks_->show();
  // Page windows made before this widget would lie under it.
  if (actionsHost != nullptr) actionsHost->raise();
  if (tasksHost != nullptr) tasksHost->raise();

  Picture(this, 7575, QRect(15, 15, 68, 72));
  Place(new QGroupBox(this), 100, 8, 350, 112);
  Place(new QLabel(QStringLiteral("Job Name :"), this), 110, 22, 100, 20);
  c_.name = Place(new QLineEdit(this), 215, 20, 225, 22);
  // QLineEdit cuts text set by code to this length too, not only typed text.
  c_.name->setMaxLength(static_cast<int>(kJobNameInputChars));
  Place(new QLabel(QStringLiteral("Job Description :"), this), 110, 50, 100, 20);
  c_.description = Place(new QPlainTextEdit(this), 215, 50, 225, 62);
  Place(new QGroupBox(QStringLiteral("Job start time :"), this), 460, 8, 274, 52);
  c_.startTimeSet = Place(new QCheckBox(this), 472, 30, 18, 20);
  c_.startTime = Place(new QTimeEdit(this), 494, 30, 120, 22);
  c_.startTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
  Place(new QGroupBox(this), 460, 66, 274, 54);
  c_.enabled = Place(new QCheckBox(QStringLiteral("Enable Job*"), this), 472, 84, 150, 20);
  c_.enabled->setLayoutDirection(Qt::RightToLeft);

  Place(new QGroupBox(QStringLiteral("Execute :"), this), 10, 126, 724, 118);
  // The group boxes are only siblings of the controls, not their parents. The three radio buttons
  // therefore share this widget as parent, and Qt makes them exclude each other without a button
  // group.
  c_.onDate = Place(new QRadioButton(QStringLiteral("On Date"), this), 22, 148, 90, 20);
  c_.weekly = Place(new QRadioButton(QStringLiteral("Weekly"), this), 22, 178, 90, 20);
  c_.monthly = Place(new QRadioButton(QStringLiteral("Monthly"), this), 22, 208, 90, 20);
  c_.date = Place(new QDateEdit(this), 130, 148, 230, 22);
  c_.date->setDisplayFormat(QStringLiteral("dddd, MMMM dd, yyyy"));
  // The day boxes and the first row of month boxes lie at the same height and overlap;
  // ShowKindControls shows at most one of the two sets.
  for (std::size_t d = 0; d < c_.days.size(); ++d)
    c_.days[d] = Place(new QCheckBox(QString::fromUtf16(kDayBoxes[d]), this), 130 + static_cast<int>(d) * 62, 178, 58, 20);
  // Two rows of six. August, m = 7, gets column 1 and row 1, so x = 130 + 58 = 188 and y = 178 +
  // 30 = 208.
  for (std::size_t m = 0; m < c_.months.size(); ++m)
    c_.months[m] = Place(new QCheckBox(QString::fromUtf16(kMonthBoxes[m]), this),
                         130 + static_cast<int>(m % 6) * 58, 178 + static_cast<int>(m / 6) * 30, 56, 20);
  c_.startDayFrame = Place(new QGroupBox(QStringLiteral("Job Start On :"), this), 500, 170, 110, 52);
  c_.endDayFrame = Place(new QGroupBox(QStringLiteral("Job End On :"), this), 618, 170, 110, 52);
  c_.startDay = Place(new QComboBox(this), 512, 192, 86, 22);
  c_.endDay = Place(new QComboBox(this), 630, 192, 86, 22);
  // Entry n of either list is day n + 1. BeginModify relies on this order when it turns a stored
  // day text into a list index.
  for (int day = 1; day <= 31; ++day) {
    c_.startDay->addItem(Q(DayOfMonthText(day)));
    c_.endDay->addItem(Q(DayOfMonthText(day)));
  }
  c_.save = Place(new QPushButton(QStringLiteral("Save"), this), 534, 524, 95, 26);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 639, 524, 95, 26);
  // Update lies exactly over Save, so just one of them may be visible: Save while adding, Update
  // while modifying.
  c_.update = Place(new QPushButton(QStringLiteral("Update"), this), 534, 524, 95, 26);

  // Setting the tab from code also emits this signal, so SelectJobPage is entered a second time.
  // It ends there, because the tab index then equals the page.
  connect(c_.tabs, &QTabBar::currentChanged, this, [this](int page) { SelectJobPage(page); });
  // clicked comes from the user and not from setChecked. Code that sets a radio button must call
  // ShowKindControls, and where needed EnableWakeUp, itself.
  for (QRadioButton* radio : {c_.onDate, c_.weekly, c_.monthly})
    connect(radio, &QRadioButton::clicked, this, [this] { OnKindChanged(); });
  connect(c_.startTimeSet, &QCheckBox::toggled, this, [this](bool on) { c_.startTime->setEnabled(on); });
  connect(c_.description, &QPlainTextEdit::textChanged, this, [this] {
    // The field takes at most 255 characters.
    const QString text = c_.description->toPlainText();
    // setPlainText emits textChanged again. The second pass finds the text exactly at the limit
    // and changes nothing, so the recursion stops after one step.
    if (text.size() > static_cast<qsizetype>(kJobDescriptionInputChars))
      c_.description->setPlainText(text.left(static_cast<qsizetype>(kJobDescriptionInputChars)));
  });
  connect(c_.save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(c_.update, &QPushButton::clicked, this, [this] { OnUpdate(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

  c_.update->hide();
  // Done after the connections, so that a change of the box reaches the time picker through
  // toggled.
  c_.startTimeSet->setChecked(true);
  ResetScheduleKind();
  SelectJobPage(0);
}

void JobSettingsWindow::SelectJobPage(int page) {
  if (c_.tabs->currentIndex() != page) c_.tabs->setCurrentIndex(page);
  actionsFrame_->setVisible(page == 0);
  tasksFrame_->setVisible(page == 1);
}

// Reads the radio buttons and changes only visibility. Hidden boxes keep their checks, so a user
// who switches from weekly to monthly and back finds the same days marked.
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

// Checking "On Date" clears the other two kinds through their exclusion. The date comes from
// services_.now when it is set, else from the system clock. The wake-up choice on the actions page
// is not touched here; BeginAdd and Leave reset that page themselves.
void JobSettingsWindow::ResetScheduleKind() {
  c_.onDate->setChecked(true);
  c_.date->setDate(services_.now ? services_.now().date() : QDate::currentDate());
  c_.startDay->setCurrentIndex(0);
  c_.endDay->setCurrentIndex(0);
  for (QCheckBox* box : c_.days) box->setChecked(false);
  for (QCheckBox* box : c_.months) box->setChecked(false);
  ShowKindControls();
}

// Also the first half of BeginModify, so whatever is reset here is the fallback for stored values
// that can't be read. staged_ is emptied here because the Reset of the tasks page clears its list
// and inputs but not the programs.
void JobSettingsWindow::BeginAdd() {
  editedIndex_.reset();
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
  // window() is the top-level window, which is the surrounding console window when this widget is
  // embedded in one.
  window()->setEnabled(true);
  window()->show();
  c_.name->setFocus();
}

bool JobSettingsWindow::BeginModify(std::size_t index) {
  // Tested before anything is reset, so a bad index leaves the form as it was. With three jobs in
  // the table, 0 to 2 pass and 3 is refused.
  if (index >= state_.table.count) return false;
  BeginAdd();
  // Must follow BeginAdd, which clears the index. From here on updateMode() is true.
  editedIndex_ = index;
  c_.save->hide();
  c_.update->show();
  JobRecord job;
  CopyJobRecord(state_.table.jobs[index], job);
  staged_ = StagedPrograms{};
  for (const JobAction& program : std::span<const JobAction>(job.Actions.data(), job.ActionCount))
    staged_.entries[staged_.count++] = program;

  // A start time that does not read leaves the picker at "none": Update then asks for one.
  const auto start = ParseTimeOfDay(job.StartTimeText);
  if (start) c_.startTime->setTime(TimeOf(*start));
  c_.startTimeSet->setChecked(start.has_value());
  c_.name->setText(Q(job.JobName));
  c_.enabled->setChecked(job.JobEnabled);
  // Qt ignores setChecked(false) on the checked button of an exclusive set. For a weekly job "On
  // Date" therefore stays checked here and is cleared when "Weekly" is checked below; a record
  // with no kind at all ends up as "On Date".
  c_.onDate->setChecked(job.OnDateKind);
  // A date text that does not parse leaves the date BeginAdd has set, the current one.
  if (job.OnDateKind)
    if (const auto date = ParseDate(job.DateText)) c_.date->setDate(QDate(date->year, date->month, date->day));
  c_.weekly->setChecked(job.WeeklyKind);
  for (std::size_t d = 0; d < c_.days.size(); ++d) c_.days[d]->setChecked(job.Weekdays[d]);
  c_.monthly->setChecked(job.MonthlyKind);
  for (std::size_t m = 0; m < c_.months.size(); ++m) c_.months[m]->setChecked(job.Months[m]);
  // The record holds the days as texts. They are looked up among the same 31 texts that fill the
  // lists, so the text of day 15 selects index 14; when no index is found, the first day is
  // selected.
  if (job.MonthlyKind) {
    std::vector<std::u16string> days;
    for (int day = 1; day <= 31; ++day) days.push_back(DayOfMonthText(day));
    c_.startDay->setCurrentIndex(static_cast<int>(SelectNameIndex(days, job.MonthStartDay).value_or(0)));
    c_.endDay->setCurrentIndex(static_cast<int>(SelectNameIndex(days, job.MonthEndDay).value_or(0)));
  }
  ShowKindControls();
  c_.description->setPlainText(Q(job.JobDescription));
  actions_->Load(job);
  // The radio buttons were set by code, so OnKindChanged has not run. The wake-up rule for monthly
  // jobs is applied here instead, after the page has loaded the job.
  actions_->EnableWakeUp(!job.MonthlyKind);
  // BeginAdd emptied the list while nothing was staged, so the rows are rebuilt from the programs
  // just loaded. This also locks the program inputs if the job is already full.
  tasks_->FillActionList();
  tasks_->ClearProgramInputs();
  return true;
}

// Tests in a fixed order, name, duplicate name, start time, and stops at the first refusal, so the
// user gets one message per attempt. Nothing in the table or in staged_ changes; the caller stores
// the record.
std::optional<JobRecord> JobSettingsWindow::ReadJob(bool duplicateTest) {
  const std::u16string name = U(c_.name->text());
  auto refusal = CheckJobName(name);
  if (refusal && name.empty()) c_.name->clear();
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
  // Only the fields of the chosen kind are filled. Those of the other kinds keep the defaults of a
  // new record, even if their hidden boxes are still checked.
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
  // Asked only when no program is staged. Yes opens the "Run Task" page and stores nothing, so the
  // user has to press Save again; any other answer saves the job without tasks.
  if (staged_.count == 0 &&
      services_.prompt({u"This Job does not have any task defined.\nDo you want configure tasks for this job now?",
                        u"No Task Defined", JobPromptIcon::kQuestion, true}) == kJobAnswerYes) {
    SelectJobPage(1);
    return;
  }
  // When the table does not take the job, the window stays open with its input intact.
  if (!AppendJob(state_.table, *job)) return;
  Leave(true);
}

void JobSettingsWindow::OnUpdate() {
  state_.modified = true;
  if (!editedIndex_) return;
  // Wake-up tasks are named after their job: two jobs of one name would share them.
  const auto job = ReadJob(true);
  if (!job) return;
  // The index was taken in BeginModify, so the table must not be reordered or refilled while this
  // window is open.
  ReplaceJob(state_.table, *editedIndex_, *job);
  Leave(false);
}

// Input means a name, a description, a typed program path or parameters, or a staged program;
// without any of these it returns true and asks nothing. It looks at content, not at changes, so a
// job loaded with a name brings the question even if nobody has edited it.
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
  // Keeps Qt from closing the window on its own. It is hidden only by Leave, after the user has
  // agreed to discard the input.
  event->ignore();
  OnCloseBox();
}

void JobSettingsWindow::OnCloseBox() {
  if (!AskToDiscard(u"Changes not saved")) return;
  // Closed in the modifying mode, the window goes back to adding: the next
  // "Add Job.." never writes over the job modified last.
  Leave(false);
}

// The window is hidden before its controls are cleared, so the user does not see them empty. The
// scheduler window is called last, when the staged programs and the edit index are already gone.
// The start time is left as it is, because BeginAdd sets it on the next opening.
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
  scheduler_.ReturnFromSettings(disableModify);
}

}  // namespace zlv::console
