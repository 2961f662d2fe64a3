/*
 * Edits the list of programs a job runs, working directly on the StagedPrograms of its owner.
 * ReadInputs turns the input fields into a program; adding, updating and deleting change the
 * staged programs first, then FillActionList rebuilds the list from them and ClearProgramInputs
 * returns the fields to adding. List rows and staged entries share the same order, so a selected
 * row gives the index of its program. Activating a row loads it for editing and keeps its index in
 * editedProgram_ until the inputs are cleared.
 */
#include "console/windows/job_tasks_page.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QTreeWidget>

#include "console/windows/job_window_parts.h"
#include "console/windows/window_parts.h"

namespace zlv::console {

using namespace job_parts;

namespace {

// Widths, headings and the cells of a row belong together by position.
constexpr std::array<int, 3> kProgramColumnWidths = {215, 85, 60};
constexpr std::array<const char16_t*, 3> kProgramColumns = {u" .exe/.bat File Path", u"End Time", u"Delay"};

}  // namespace

// staged is kept by reference, so it must outlive the page, and changes made here are visible to
// the owner at once.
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
  // The position of a label is what RepeatMinutesOfIndex takes and RepeatIndexOfMinutes gives
  // back, so the labels must stay in the order of RepeatLabels().
  for (std::u16string_view label : RepeatLabels()) c_.interval->addItem(Q(label));
  Place(new QLabel(QStringLiteral("End Time :"), this), 470, 44, 100, 18);
  c_.endTime = Place(new QTimeEdit(this), 584, 42, 110, 22);
  c_.endTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
  c_.update = Place(new QPushButton(QStringLiteral("Update Task"), this), 456, 76, 115, 25);
  // Lies exactly over "Update Task"; ClearProgramInputs and OnListActivated show one and hide the
  // other.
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
  // clicked is not emitted by setChecked, so code that sets the box also has to enable or disable
  // the interval and the end time.
  connect(c_.repeat, &QCheckBox::clicked, this, [this] { OnRepeatToggled(); });
  connect(c_.list, &QTreeWidget::itemClicked, this, [this] { OnListClick(); });
  connect(c_.list, &QTreeWidget::itemActivated, this, [this] { OnListActivated(); });
  // Comes last because it touches nearly all the controls made above.
  Reset();
}

int JobTasksPage::SelectionMark() const { return MarkOf(c_.list); }

// Lets the settings window decide whether leaving would lose something. The repeat fields alone do
// not count as input.
bool JobTasksPage::HasInput() const { return !c_.path->text().isEmpty() || !c_.parameters->text().isEmpty(); }

// Switching off also covers the interval and the end time, but switching on leaves them alone,
// since they depend on the repeat box. Delete is never touched, so a full list can still be
// shortened.
void JobTasksPage::EnableProgramInputs(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{c_.path, c_.parameters, c_.browse, c_.repeat, c_.add, c_.update})
    w->setEnabled(enabled);
  if (!enabled) {
    c_.interval->setEnabled(false);
    c_.endTime->setEnabled(false);
  }
}

// Puts the fields back to adding a new program and forgets the one being edited. It does not
// unlock the path and parameter fields; that is left to EnableProgramInputs, so a full list stays
// locked after a clear.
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

// Clears only what is shown. The owner has to empty the staged programs itself, or the next
// FillActionList brings them back.
void JobTasksPage::Reset() {
  EnableProgramInputs(true);
  ClearProgramInputs();
  c_.list->clear();
}

void JobTasksPage::FillActionList() {
  // Inputs are open only below the limit, so each rebuild also locks or unlocks them to fit the
  // new count.
  EnableProgramInputs(staged_.count < kMaxJobActions);
  c_.list->clear();
  for (const JobAction& program : staged_.Programs()) {
    const ProgramListRow row = ProgramListRowOf(program);
    // The list given as parent appends the row and owns it; clear() above deletes the old rows and
    // with them the selection.
    auto* item = new QTreeWidgetItem(c_.list);
    for (std::size_t k = 0; k < row.cells.size(); ++k) item->setText(static_cast<int>(k), Q(row.cells[k]));
  }
}

bool JobTasksPage::ValidateRunTaskPath() {
  const std::u16string path = U(c_.path->text());
  const auto refusal = CheckProgramPath(path);
  if (!refusal) return true;
  if (path.empty()) c_.path->clear();
  services_.prompt({refusal->text, refusal->caption, JobPromptIcon::kWarning, false});
  return false;
}

// Gives none after the path message has been shown, so callers just return. Without the repeat
// box, the end time, label and minutes keep the defaults of a new program.
std::optional<JobAction> JobTasksPage::ReadInputs() {
  if (!ValidateRunTaskPath()) return std::nullopt;
  JobAction program;
  program.ProgramPath = U(c_.path->text());
  program.ProgramParameters = U(c_.parameters->text());
  if (c_.repeat->isChecked()) {
    program.Repeat = true;
    program.EndTime = FormatTimeOfDay(TimeOfDayOf(c_.endTime->time()));
    program.RepeatLabel = U(c_.interval->currentText());
    // An empty selection gives index -1, which would become a huge number as size_t; max turns it
    // into 0, the first interval.
    program.RepeatMinutes = RepeatMinutesOfIndex(static_cast<std::size_t>(std::max(0, c_.interval->currentIndex())));
  }
  return program;
}

void JobTasksPage::OnAddTask() {
  const auto program = ReadInputs();
  if (!program) return;
  switch (AddStagedProgram(staged_, *program)) {
    // Nothing was staged, so the list needs no rebuild; only the typed input is dropped.
    case StageResult::kDuplicatePath: {
      const Refusal refusal = DuplicateProgramRefusal(program->ProgramPath);
      services_.prompt({refusal.text, refusal.caption, JobPromptIcon::kWarning, false});
      ClearProgramInputs();
      return;
    }
    case StageResult::kFull:
      EnableProgramInputs(false);
      return;
    case StageResult::kAdded:
      FillActionList();
      ClearProgramInputs();
      return;
    // The list is refreshed before the notice, so the program just added is already in it when the
    // message appears.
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
  // A refused path leaves the edit index and the fields as they are, so the user can correct the
  // entry and press the button again.
  if (!program) return;
  UpdateStagedProgram(staged_, *editedProgram_, *program);
  // Locks the inputs again if the list is full, after OnListActivated had opened them for this
  // edit.
  FillActionList();
  ClearProgramInputs();
}

void JobTasksPage::OnDeleteTask() {
  // Only a program the list has selected is ever dropped.
  const auto index = MarkedIndex(SelectionMark(), staged_.count);
  if (!index) return;
  DeleteStagedProgram(staged_, *index);
  FillActionList();
  // Also drops a running edit: after a deletion, an index kept from before could belong to another
  // program.
  ClearProgramInputs();
}

void JobTasksPage::OnBrowse() {
  // The whole page is disabled while the chooser is open. Enabling it again does not enable
  // controls that were disabled one by one, so the state of the interval and end time survives.
  setEnabled(false);
  // A missing chooser counts as a cancelled one: the path stays as it is.
  const auto path = services_.chooseProgram ? services_.chooseProgram() : std::nullopt;
  if (path) c_.path->setText(Q(*path));
  setEnabled(true);
}

void JobTasksPage::OnRepeatToggled() {
  const bool on = c_.repeat->isChecked();
  c_.interval->setEnabled(on);
  c_.endTime->setEnabled(on);
}

void JobTasksPage::OnListClick() {
  if (MarkedIndex(SelectionMark(), staged_.count)) c_.remove->setEnabled(true);
}

void JobTasksPage::OnListActivated() {
  const auto index = MarkedIndex(SelectionMark(), staged_.count);
  if (!index) return;
  // Delete is off when an edit begins; a later click on a row switches it on again through
  // OnListClick.
  c_.remove->setEnabled(false);
  c_.update->show();
  c_.add->hide();
  // At the limit the inputs are locked against adding, but an existing program must remain
  // editable.
  if (staged_.count >= kMaxJobActions) EnableProgramInputs(true);
  editedProgram_ = *index;
  const JobAction& program = staged_.entries[*index];
  c_.parameters->setText(Q(program.ProgramParameters));
  c_.path->setText(Q(program.ProgramPath));
  c_.repeat->setChecked(program.Repeat);
  c_.interval->setEnabled(program.Repeat);
  c_.endTime->setEnabled(program.Repeat);
  if (program.Repeat) {
    // An end time that does not parse leaves the picker at its present value.
    if (const auto end = ParseTimeOfDay(program.EndTime)) c_.endTime->setTime(TimeOf(*end));
    // The interval is chosen from the stored minutes, not from the stored label.
    c_.interval->setCurrentIndex(static_cast<int>(RepeatIndexOfMinutes(program.RepeatMinutes)));
  }
}

}  // namespace zlv::console
