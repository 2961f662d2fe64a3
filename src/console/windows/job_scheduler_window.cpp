/*
 * Shows the scheduled jobs in a list and edits a local copy, state_.table, which this window sends
 * to the agent only through Apply. A view state offers Edit and OK, an edit state Cancel and Save.
 * The flags in state_ steer the traffic: loaded says the table can be reused, added and modified
 * that it may differ from the agent's, and Open fetches again unless it is loaded and unchanged.
 * Adding and modifying hand over to the settings window, and ReturnFromSettings shows the table
 * again afterwards.
 */
#include "console/windows/job_scheduler_window.h"

#include <array>

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/console_tray.h"
#include "console/windows/job_window_parts.h"
#include "console/windows/window_parts.h"

namespace zlv::console {

using namespace job_parts;

namespace {

// The window's client size.
constexpr int kSchedulerWidth = 744;
constexpr int kSchedulerHeight = 505;

// Matched to the headings below by position. Together they take 910 pixels, more than the list's
// 724.
constexpr std::array<int, 7> kJobColumnWidths = {150, 200, 100, 150, 80, 110, 120};
constexpr std::array<const char16_t*, 7> kJobColumns = {u"Scheduled Job Names", u"Description", u" Start Time",
                                                        u"Scheduled Type",      u"No.Of EXEs",  u"Power Off",
                                                        u"Upon Idleness of"};

// The failure of a save or a remove-all the agent answered.
constexpr std::u16string_view kNotSavedText =
    u"Zelvane service did not accept the scheduled jobs; nothing was changed.\n\nThe jobs it holds are shown again.";
constexpr std::u16string_view kNotSavedCaption = u"Job Scheduler";
constexpr std::u16string_view kNotBuiltText = u"The scheduled jobs could not be prepared for sending.";

}  // namespace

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
  c_.edit = Place(new QPushButton(QStringLiteral("Edit"), this), 530, 88, 90, 25);
  c_.edit->setDefault(true);
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 630, 88, 90, 25);
  // Cancel and Save lie exactly over Edit and OK, so one pair must be hidden whenever the other is
  // shown.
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
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnClose(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnClose(); });
  connect(c_.save, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(c_.add, &QPushButton::clicked, this, [this] { OnAddJob(); });
  connect(c_.modify, &QPushButton::clicked, this, [this] { OnModifyJob(); });
  connect(c_.remove, &QPushButton::clicked, this, [this] { OnDeleteJob(); });
  // Connected to clicked, not toggled, so the setChecked calls in this class do not run the
  // handler.
  connect(c_.removeAll, &QCheckBox::clicked, this, [this] { OnRemoveAllToggled(); });
  connect(c_.removeAllOk, &QPushButton::clicked, this, [this] { OnRemoveAllOk(); });
  connect(c_.list, &QTreeWidget::itemClicked, this, [this] { OnListClick(); });

  SetViewState();
  c_.cancel->hide();
  c_.save->hide();
}

void JobSchedulerWindow::SetButtons(std::initializer_list<QPushButton*> buttons, bool enabled) {
  for (QPushButton* button : buttons) button->setEnabled(enabled);
}

// Shows either the notice or the Add button. Leaving the full state makes Add visible but not
// enabled; callers enable it where editing is allowed.
void JobSchedulerWindow::ShowNotice(bool tenJobs) {
  c_.notice->setVisible(tenJobs);
  c_.add->setVisible(!tenJobs);
  if (tenJobs) c_.add->setEnabled(false);
}

// Rebuilds the list from the table in order, so row i is job i and a marked row's number can index
// state_.table.jobs. Clearing the list also drops the user's mark.
void JobSchedulerWindow::FillJobList() {
  const bool full = state_.table.count >= kMaxScheduledJobs;
  ShowNotice(full);
  c_.list->clear();
  const QIcon enabledIcon = ConsoleIcon(5610);
  const QIcon disabledIcon = ConsoleIcon(5611);
  for (std::size_t i = 0; i < state_.table.count; ++i) {
    const JobListRow row = JobListRowOf(state_.table.jobs[i]);
    auto* item = new QTreeWidgetItem(c_.list);
    for (std::size_t k = 0; k < row.cells.size(); ++k) item->setText(static_cast<int>(k), Q(row.cells[k]));
    item->setIcon(0, row.enabled ? enabledIcon : disabledIcon);
  }
}

// Changes controls only, not the table or the flags, so pending edits survive it. Paths that hide
// the window call it as well, so that the next Open finds the window at rest.
void JobSchedulerWindow::SetViewState() {
  c_.list->setEnabled(false);
  SetButtons({c_.edit, c_.ok}, true);
  c_.edit->show();
  c_.ok->show();
  SetButtons({c_.cancel, c_.save, c_.add, c_.modify, c_.remove}, false);
  c_.cancel->hide();
  c_.save->hide();
  c_.add->show();
  c_.modify->show();
  c_.removeAllOk->setEnabled(false);
  c_.removeAll->setChecked(false);
  c_.list->clearSelection();
  c_.list->setCurrentItem(nullptr);
  c_.ok->setFocus();
}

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

// Replaces the local table with the agent's and redraws the list. If the request cannot be built
// or the exchange fails, table and list stay as they were. The flags are left to the caller.
bool JobSchedulerWindow::Fetch() {
  std::u16string request;
  if (!BuildOperationRequest(request, u"GetCurrentSchedulerSettings")) return false;
  const ExchangeResult result = services_.send(channels::SendGetCurrentSchedulerSettings, request);
  if (!result.ok()) return false;
  state_.table = ParseSchedulerSettings(result.reply);
  FillJobList();
  return true;
}

bool JobSchedulerWindow::Open() {
  // Pending changes force a fetch too: after a deletion followed by Cancel, added and modified are
  // still set, so the agent's jobs replace the edited table here.
  if (!state_.loaded || state_.added || state_.modified) {
    if (!Fetch()) {
      SetViewState();
      window()->hide();
      if (services_.connectionLost) services_.connectionLost();
      return false;
    }
    c_.removeAll->setEnabled(state_.table.count > 0);
    state_.loaded = true;
    state_.added = state_.modified = false;
  }
  c_.notice->setVisible(state_.table.count >= kMaxScheduledJobs);
  c_.hostLine->setText(QStringLiteral("Job Scheduling To The Host :  ") +
                       Q(services_.hostName ? services_.hostName() : std::u16string()));
  // OnClose and OnSave disable the window as well as hiding it, so it has to be enabled again.
  window()->setEnabled(true);
  window()->show();
  window()->raise();
  return true;
}

void JobSchedulerWindow::OnEdit() {
  SetEditState();
  SetButtons({c_.cancel, c_.save}, true);
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
  c_.save->setFocus();
}

// Serves OK, Cancel and the close box alike. It leaves the change flags set, which is what makes
// the next Open discard a cancelled edit.
void JobSchedulerWindow::OnClose() {
  SetViewState();
  window()->hide();
  window()->setEnabled(false);
  if (services_.backToMain) services_.backToMain();
}

void JobSchedulerWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps Qt from closing the widget itself; OnClose hides the window and leads
  // back to the main one.
  event->ignore();
  OnClose();
}

// Sends the whole table and returns true only if the agent accepted it. On false the callers
// simply return, because each failure has been dealt with here: a request that cannot be built is
// reported, a lost connection hides the window, and a refusal brings the agent's jobs back.
bool JobSchedulerWindow::Apply() {
  std::u16string request;
  if (!BuildSchedulerRequest(request, state_.table)) {
    // Nothing goes out: an earlier request is never sent in its place.
    services_.prompt({std::u16string(kNotBuiltText), std::u16string(kNotSavedCaption), JobPromptIcon::kError, false});
    return false;
  }
  const ExchangeResult result = services_.send(channels::SendApplySchedulerSettings, request);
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
  // The table is the agent's own again, so the cleared loaded flag from OnSave and the change
  // flags no longer apply.
  state_.loaded = true;
  state_.added = state_.modified = false;
  c_.removeAll->setEnabled(state_.table.count > 0);
  SetViewState();
  return false;
}

void JobSchedulerWindow::OnSave() {
  SetViewState();
  // SetViewState has just shown Add again; with a full table it stays hidden.
  if (state_.table.count >= kMaxScheduledJobs) c_.add->hide();
  // Without changes nothing is sent, and the window stays open in its view state.
  if (!state_.added && !state_.modified) return;
  // Cleared before sending: if the exchange fails, the next Open fetches instead of reusing a
  // table the agent may not hold. After a success it stays false as well, so the accepted jobs are
  // read back.
  state_.loaded = false;
  if (!Apply()) return;
  window()->hide();
  window()->setEnabled(false);
  if (services_.backToMain) services_.backToMain();
  state_.added = state_.modified = false;
}

void JobSchedulerWindow::OnAddJob() {
  c_.removeAllOk->setEnabled(false);
  if (settings_ == nullptr) return;
  window()->setEnabled(false);
  window()->hide();
  settings_->BeginAdd();
}

void JobSchedulerWindow::OnModifyJob() {
  const auto index = MarkedIndex(MarkOf(c_.list), state_.table.count);
  if (!index || settings_ == nullptr) return;
  window()->setEnabled(false);
  window()->hide();
  // ReturnFromSettings does not enable Modify and Delete again, and its refill drops the mark, so
  // the user has to click a job first.
  SetButtons({c_.modify, c_.remove, c_.removeAllOk}, false);
  c_.removeAll->setChecked(false);
  settings_->BeginModify(*index);
}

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
    c_.list->clear();
    c_.edit->hide();
    c_.ok->hide();
    c_.cancel->show();
    c_.save->show();
    SetButtons({c_.cancel, c_.save, c_.add}, true);
    // The mark went with the cleared list, so these two wait for the next click on a job.
    SetButtons({c_.modify, c_.remove}, false);
    const bool any = state_.table.count > 0;
    if (any) FillJobList();
    c_.list->setEnabled(any);
    c_.removeAll->setEnabled(any);
    // A job has just been removed, so the table is below its limit and Add can return in place of
    // the notice.
    c_.add->show();
    c_.notice->hide();
  }
  // The table counts as changed whatever the answer: the next save sends it.
  state_.added = state_.modified = true;
}

// Ticking the box arms its OK button and locks the other buttons; unticking restores the pair that
// fits the table's state.
void JobSchedulerWindow::OnRemoveAllToggled() {
  if (c_.removeAll->isChecked()) {
    c_.removeAllOk->setEnabled(true);
    c_.removeAllOk->setFocus();
    SetButtons({c_.edit, c_.ok, c_.cancel, c_.save, c_.add, c_.modify, c_.remove}, false);
    // The list stays usable as a second way out: a click on a job runs OnListClick, which unticks
    // the box.
    c_.list->setEnabled(true);
    return;
  }
  c_.removeAllOk->setEnabled(false);
  SetButtons({c_.edit, c_.ok, c_.cancel, c_.save}, true);
  // With unsaved changes Cancel and Save come back and the list can be used; without them Edit and
  // OK do, and the list is locked, even if the user had already pressed Edit.
  const bool changed = state_.added || state_.modified;
  c_.edit->setVisible(!changed);
  c_.ok->setVisible(!changed);
  c_.cancel->setVisible(changed);
  c_.save->setVisible(changed);
  c_.list->setEnabled(changed);
  if (changed && state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
}

void JobSchedulerWindow::OnRemoveAllOk() {
  const std::u16string host = services_.hostName ? services_.hostName() : std::u16string();
  const std::u16string question = u"Are you sure you want to remove all scheduled jobs from '" + host +
                                  u"' System?\n\n All jobs and associated tasks will be deleted.";
  if (services_.prompt({question, u"Delete all Jobs", JobPromptIcon::kQuestion, true}) != kJobAnswerYes) {
    // Declining keeps the table and flags, so earlier edits can still be sent through Edit and
    // Save.
    SetViewState();
    return;
  }
  // Set before the table is emptied and left set after a success, so the next Open fetches the
  // agent's jobs whichever way the exchange ends.
  state_.modified = true;
  ClearJobTable(state_.table);
  if (!Apply()) return;
  c_.list->clear();
  c_.notice->hide();
  c_.add->show();
  c_.removeAll->setEnabled(false);
  SetViewState();
}

void JobSchedulerWindow::OnListClick() {
  const auto index = MarkedIndex(MarkOf(c_.list), state_.table.count);
  // A row without a name does not count as a job, so clicking it changes nothing.
  if (!index || c_.list->topLevelItem(static_cast<int>(*index))->text(0).isEmpty()) return;
  c_.removeAllOk->setEnabled(false);
  c_.removeAll->setChecked(false);
  // Enables both button pairs; only the visible one can be pressed.
  SetButtons({c_.edit, c_.ok, c_.cancel, c_.save, c_.modify, c_.remove}, true);
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
}

// Undoes the hiding and disabling done by OnAddJob and OnModifyJob, and comes back in the edit
// state, so the changed table can be saved or dropped. If disableModify is false, Modify and
// Delete keep the state they had before.
void JobSchedulerWindow::ReturnFromSettings(bool disableModify) {
  FillJobList();
  c_.list->setEnabled(true);
  c_.edit->hide();
  c_.ok->hide();
  c_.cancel->show();
  c_.save->show();
  SetButtons({c_.cancel, c_.save}, true);
  // FillJobList shows Add below the limit but does not enable it.
  if (state_.table.count < kMaxScheduledJobs) c_.add->setEnabled(true);
  if (disableModify) SetButtons({c_.modify, c_.remove}, false);
  c_.removeAll->setEnabled(state_.table.count > 0);
  window()->setEnabled(true);
  window()->show();
}

}  // namespace zlv::console
