// The job scheduler's windows offscreen, against a scripted agent and a
// recording prompter: what the user does through the controls, what goes to
// the agent, and what the table holds afterwards.

#include "console/windows/job_scheduler_window.h"
#include "console/windows/job_settings_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTimeEdit>
#include <QTreeWidget>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <QTest>

#include "agent/settings/scheduler_file.h"
#include "common/xmlutils.h"
#include "platform/text.h"
#include "shell_fixture.h"
#include "support/replies.h"

namespace zlv::console {
namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// Serves as the agent's answer and as the fixture's switch: the scripted agent takes over a sent
// table when applyAnswer_ equals this exact text.
std::u16string Success() {
  return u"<?xml version='1.0'?><zlvp><response><MessageId>m</MessageId><status>Success</status></response></zlvp>";
}
// A refusal that arrives as a proper reply, unlike a failed exchange, which has none. The scripted
// agent keeps its old jobs when it answers with this.
std::u16string Failure() {
  return u"<?xml version='1.0'?><zlvp><response><MessageId>m</MessageId><status>Failure</status>"
         u"<reason>Request not fullfilled</reason></response></zlvp>";
}

// The GetCurrentSchedulerSettings reply of `table` (the console's own request
// has the same job elements).
std::u16string ReplyOf(JobTable table) {
  std::u16string request;
  EXPECT_TRUE(BuildSchedulerRequest(request, table));
  return request;
}

// A weekly job at 08:30 with one weekday and one program. A scheme is applied when a name is
// passed; without one the scheme fields keep their defaults. Weekdays[1] and the start time are
// what the update test later expects to see in the controls.
JobRecord Job(std::u16string name, std::u16string scheme = {}) {
  JobRecord job;
  job.JobName = std::move(name);
  job.JobEnabled = true;
  job.StartTimeText = u"08:30:00";
  job.WeeklyKind = true;
  job.Weekdays[1] = true;
  if (!scheme.empty()) {
    job.ApplySchemeFlag = true;
    job.SchemeName = std::move(scheme);
  }
  job.Actions[0].ProgramPath = u"C:\\a.exe";
  job.ActionCount = 1;
  return job;
}

// Runs both windows against a small agent model. The windows call services_.send, which records
// each request and answers from agentJobs_ or applyAnswer_; questions go to services_.prompt,
// which records them and answers from answers_. Tests act on the windows, then compare state_ (the
// console's table and flags) with agentJobs_ (what the agent holds).
class JobWindows : public ::testing::Test {
 protected:
  JobWindows() {
    testing::App();
    services_.send = [this](const AgentChannel& channel, std::u16string_view request) {
      // Recorded before the outcome is decided, so Sent also counts exchanges that fail.
      sent_.push_back({std::string(channel.member), std::u16string(request)});
      ExchangeResult result;
      if (channel.member == channels::SendGetCurrentSchedulerSettings.member) {
        // The untouched result stands for a failed exchange.
        if (!fetchWorks_) return result;
        result.status = ExchangeStatus::kSuccess;
        result.reply = ReplyOf(agentJobs_);
      } else {
        result.status = ExchangeStatus::kSuccess;
        result.reply = applyAnswer_;
        // An accepted table becomes the agent's own, so a later fetch returns it. Any member other
        // than the fetch is handled as an apply.
        if (applyAnswer_ == Success()) agentJobs_ = ParseSchedulerSettings(request);
      }
      return result;
    };
    services_.prompt = [this](const JobPrompt& prompt) {
      prompts_.push_back(prompt);
      // With nothing queued, a yes/no question gets No and a plain message gets OK, so tests queue
      // an answer mainly where Yes matters. A queued answer goes to the next prompt of either
      // kind, so queue it right before the press that asks.
      if (answers_.empty()) return prompt.yesNo ? kJobAnswerNo : kJobAnswerOk;
      const int answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    services_.connectionLost = [this] { ++lost_; };
    services_.backToMain = [this] { ++backToMain_; };
    // A fixed clock: a new job's start time is expected to be this 21:30:00.
    services_.now = [] { return QDateTime(QDate(2026, 12, 14), QTime(21, 30, 0)); };
    services_.hostName = [] { return std::u16string(u"office-pc"); };
    // The windows refer to each other. The settings window needs the scheduler at construction, so
    // the scheduler is built first and is given its partner afterwards.
    scheduler_ = std::make_unique<JobSchedulerWindow>(state_, services_);
    settings_ = std::make_unique<JobSettingsWindow>(state_, services_, *scheduler_);
    scheduler_->SetSettingsWindow(settings_.get());
    // "Office Plus" stands before "Office" on purpose: a search by beginning would stop at the
    // wrong entry. The order also matters to tests that choose a scheme by index, where 1 is
    // "Office".
    settings_->actions().SetSchemeNames({u"Office Plus", u"Office", u"Home"});
  }


  std::vector<std::string> Captions() const {
    std::vector<std::string> captions;
    for (const JobPrompt& p : prompts_) captions.push_back(Utf16ToUtf8(p.caption));
    return captions;
  }
  std::size_t Sent(const AgentChannel& channel) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& [member, request] : sent_) n += member == channel.member;
    return n;
  }
  void Click(QTreeWidget* list, int row) {
    // Making a row current does not emit itemClicked, so both halves of a user's click are done
    // here. The row must exist, as topLevelItem gives null for one out of range.
    list->setCurrentItem(list->topLevelItem(row));
    Q_EMIT list->itemClicked(list->topLevelItem(row), 0);
  }
  std::vector<std::string> Column(QTreeWidget* list, int column) {
    std::vector<std::string> cells;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      cells.push_back(list->topLevelItem(i)->text(column).toStdString());
    return cells;
  }
  // Replaces the agent's jobs and leaves state_ alone; the console learns of them at its next
  // fetch.
  void AgentHas(std::initializer_list<JobRecord> jobs) {
    agentJobs_ = {};
    for (const JobRecord& job : jobs) AppendJob(agentJobs_, job);
  }
  // Opens the scheduler on the agent's jobs and switches to editing.
  void OpenForEditing() {
    // A failure here ends this helper, not the test that called it.
    ASSERT_TRUE(scheduler_->Open());
    scheduler_->OnEdit();
  }

  // state_ and services_ are declared before the windows that use them, so they outlive them. The
  // windows are held by pointer so that they can be built in the constructor body, after
  // testing::App() has run.
  JobSchedulerState state_;
  JobWindowServices services_;
  std::unique_ptr<JobSchedulerWindow> scheduler_;
  std::unique_ptr<JobSettingsWindow> settings_;
  JobTable agentJobs_;
  bool fetchWorks_ = true;
  std::u16string applyAnswer_ = Success();
  std::vector<std::pair<std::string, std::u16string>> sent_;
  std::vector<JobPrompt> prompts_;
  std::deque<int> answers_;
  int lost_ = 0;
  int backToMain_ = 0;
};

TEST_F(JobWindows, opening_fetches_the_jobs_once_and_a_failed_fetch_is_a_lost_connection) {
  AgentHas({Job(u"Alpha"), Job(u"Beta")});
  ASSERT_TRUE(scheduler_->Open());
  const auto& c = scheduler_->controls();
  EXPECT_EQ(Column(c.list, 0), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(Column(c.list, 3), (std::vector<std::string>{"Weekly", "Weekly"}));
  EXPECT_EQ(Column(c.list, 5), (std::vector<std::string>{"*******", "*******"}));
  EXPECT_EQ(c.list->columnCount(), 7);
  EXPECT_TRUE(c.removeAll->isEnabled());
  // Opening gives a view for reading: the list stays disabled until editing begins, which is why
  // other tests go through OpenForEditing.
  EXPECT_FALSE(c.list->isEnabled());
  EXPECT_EQ(c.hostLine->text().toStdString(), "Job Scheduling To The Host :  office-pc");
  scheduler_->OnClose();
  EXPECT_EQ(backToMain_, 1);
  ASSERT_TRUE(scheduler_->Open());
  EXPECT_EQ(Sent(channels::SendGetCurrentSchedulerSettings), 1u);  // nothing changed: no second fetch

  // A pending change makes the next Open fetch again instead of reusing the loaded table. That
  // brings the failing fetch into play, and the window that was open ends up hidden.
  state_.added = true;
  fetchWorks_ = false;
  EXPECT_FALSE(scheduler_->Open());
  EXPECT_EQ(lost_, 1);
  EXPECT_FALSE(scheduler_->isVisible());
}

TEST_F(JobWindows, ten_jobs_show_the_notice_and_keep_add_hidden_in_the_edit_state) {
  agentJobs_ = {};
  // The names J0 to J9 make ten distinct jobs, the number at which adding stops.
  for (int i = 0; i < 10; ++i) AppendJob(agentJobs_, Job(u"J" + Utf8ToUtf16(std::to_string(i))));
  OpenForEditing();
  const auto& c = scheduler_->controls();
  EXPECT_TRUE(c.notice->isVisibleTo(scheduler_.get()));
  // Save appears in the same state, so the hidden Add button comes from the job count and not from
  // a missed switch to editing.
  EXPECT_FALSE(c.add->isVisibleTo(scheduler_.get()));
  EXPECT_FALSE(c.add->isEnabled());
  EXPECT_TRUE(c.save->isVisibleTo(scheduler_.get()));
}

TEST_F(JobWindows, save_without_a_change_sends_nothing_and_a_refused_save_is_shown_and_reloaded) {
  AgentHas({Job(u"Alpha"), Job(u"Beta")});
  OpenForEditing();
  // Nothing has changed, so no request goes out and the window stays open.
  scheduler_->OnSave();
  EXPECT_EQ(Sent(channels::SendApplySchedulerSettings), 0u);
  EXPECT_TRUE(scheduler_->isVisible());

  // "No" to the delete question still marks the table changed.
  scheduler_->OnEdit();
  Click(scheduler_->controls().list, 0);
  answers_ = {kJobAnswerNo};
  scheduler_->OnDeleteJob();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Delete Job"}));
  // The first 26 characters run up to and including the space after the quoted name, enough to
  // show that the selected job is the one asked about.
  EXPECT_EQ(Utf16ToUtf8(prompts_[0].text).substr(0, 26), "If you delete the 'Alpha' ");
  EXPECT_TRUE(state_.added && state_.modified);

  // The table changes here but the agent refuses it: the message, then the agent's jobs again.
  state_.table.jobs[0].JobName = u"Changed";
  applyAnswer_ = Failure();
  scheduler_->OnSave();
  EXPECT_EQ(Sent(channels::SendApplySchedulerSettings), 1u);
  // One fetch came from opening, the second from the reload after the refusal. The reload puts
  // "Alpha" back over "Changed" and clears both flags.
  EXPECT_EQ(Sent(channels::SendGetCurrentSchedulerSettings), 2u);
  EXPECT_EQ(Captions().back(), "Job Scheduler");
  EXPECT_EQ(prompts_.back().icon, JobPromptIcon::kError);
  EXPECT_EQ(Column(scheduler_->controls().list, 0), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_TRUE(scheduler_->isVisible());
  EXPECT_FALSE(state_.added || state_.modified);
  EXPECT_TRUE(state_.loaded);
  EXPECT_EQ(backToMain_, 0);

  // Accepted: the window closes.
  applyAnswer_ = Success();
  scheduler_->OnEdit();
  Click(scheduler_->controls().list, 1);
  answers_ = {kJobAnswerYes};
  scheduler_->OnDeleteJob();
  EXPECT_EQ(Column(scheduler_->controls().list, 0), (std::vector<std::string>{"Alpha"}));
  scheduler_->OnSave();
  EXPECT_FALSE(scheduler_->isVisible());
  EXPECT_EQ(backToMain_, 1);
  // The scripted agent parsed the accepted request into its own table, so this shows that the
  // deletion reached it.
  EXPECT_EQ(agentJobs_.count, 1u);
}

// A failed exchange differs from a refusal. A refusal reloads the agent's jobs and clears the
// flags; here the window closes as a lost connection, while the emptied table and both flags stay,
// so the deletion is still pending.
TEST_F(JobWindows, a_failed_save_exchange_keeps_the_changes_for_the_next_save) {
  AgentHas({Job(u"Alpha")});
  OpenForEditing();
  Click(scheduler_->controls().list, 0);
  answers_ = {kJobAnswerYes};
  scheduler_->OnDeleteJob();
  // Replaced after the windows were built; they see it because they work with services_ itself
  // rather than a copy.
  services_.send = [](const AgentChannel&, std::u16string_view) { return ExchangeResult{}; };
  scheduler_->OnSave();
  EXPECT_EQ(lost_, 1);
  EXPECT_FALSE(scheduler_->isVisible());
  EXPECT_TRUE(state_.added && state_.modified);
  EXPECT_EQ(state_.table.count, 0u);
}

TEST_F(JobWindows, modify_and_delete_need_a_selected_job) {
  AgentHas({Job(u"Alpha")});
  OpenForEditing();
  // Opening selects no row, so both handlers return without a question, and the settings window
  // stays closed.
  scheduler_->OnDeleteJob();
  scheduler_->OnModifyJob();
  EXPECT_TRUE(prompts_.empty());
  EXPECT_FALSE(settings_->isVisible());
  EXPECT_EQ(state_.table.count, 1u);
}

TEST_F(JobWindows, remove_all_sends_an_empty_table_and_a_refusal_brings_the_jobs_back) {
  AgentHas({Job(u"Alpha"), Job(u"Beta")});
  ASSERT_TRUE(scheduler_->Open());
  const auto& c = scheduler_->controls();
  // setChecked emits no clicked signal, so the handler is called directly after it.
  c.removeAll->setChecked(true);
  scheduler_->OnRemoveAllToggled();
  EXPECT_TRUE(c.removeAllOk->isEnabled());
  // While the box is checked, Edit and OK are locked, leaving the confirming button as the way on.
  EXPECT_FALSE(c.edit->isEnabled());
  EXPECT_FALSE(c.ok->isEnabled());

  applyAnswer_ = Failure();
  answers_ = {kJobAnswerYes};
  scheduler_->OnRemoveAllOk();
  // The queued Yes answers the first question; the refusal message that follows gets the default
  // OK.
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Delete all Jobs", "Job Scheduler"}));
  EXPECT_NE(Utf16ToUtf8(prompts_[0].text).find("from 'office-pc' System?"), std::string::npos);
  ASSERT_EQ(Sent(channels::SendApplySchedulerSettings), 1u);
  // sent_[0] is the fetch made by Open, so the apply request is at index 1.
  EXPECT_EQ(ParseSchedulerSettings(sent_[1].second).count, 0u);
  EXPECT_EQ(Column(c.list, 0), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(state_.table.count, 2u);

  applyAnswer_ = Success();
  // The request is made again from the start: the box is checked anew and the question asked a
  // second time.
  c.removeAll->setChecked(true);
  scheduler_->OnRemoveAllToggled();
  answers_ = {kJobAnswerYes};
  scheduler_->OnRemoveAllOk();
  EXPECT_EQ(c.list->topLevelItemCount(), 0);
  EXPECT_FALSE(c.removeAll->isEnabled());
  EXPECT_EQ(agentJobs_.count, 0u);
}

// Walks through the save checks, each refusal leaving the table at one job: a repeated name, a
// character not allowed in names, a missing start time, then the question about an empty program
// list. Once that is answered with No, the job is stored and the test compares it field by field
// with the controls.
TEST_F(JobWindows, a_new_job_is_stored_from_the_controls_and_its_name_and_start_time_are_checked) {
  AgentHas({Job(u"Alpha")});
  OpenForEditing();
  scheduler_->OnAddJob();
  ASSERT_TRUE(settings_->isVisible());
  EXPECT_FALSE(scheduler_->isVisible());
  const auto& s = settings_->controls();
  EXPECT_TRUE(s.enabled->isChecked());
  EXPECT_EQ(s.startTime->time(), QTime(21, 30, 0));

  // Differs from "Alpha" in case alone, so names are compared without regard to case.
  s.name->setText(QStringLiteral("ALPHA"));
  settings_->OnSave();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Job with name already in the list "}));
  s.name->setText(QStringLiteral("Night-off"));
  settings_->OnSave();
  EXPECT_EQ(Captions().back(), "Invalid Job Name");
  s.name->setText(QStringLiteral("Night off"));
  s.startTimeSet->setChecked(false);
  settings_->OnSave();
  EXPECT_EQ(Captions().back(), "No Start Time");
  EXPECT_EQ(state_.table.count, 1u);
  EXPECT_TRUE(state_.added);  // set at the press, before any test

  s.startTimeSet->setChecked(true);
  s.startTime->setTime(QTime(22, 5, 0));
  // click() is used because setChecked would not emit clicked. Choosing monthly also disables the
  // wake-up box, checked a few lines below.
  s.monthly->click();
  s.months[2]->setChecked(true);
  // The day lists start at 1, so index 4 is stored as "05" and index 19 as "20", with two digits
  // each.
  s.startDay->setCurrentIndex(4);
  s.endDay->setCurrentIndex(19);
  s.description->setPlainText(QStringLiteral("March & more"));
  const auto& a = settings_->actions().controls();
  EXPECT_FALSE(a.wakeUp->isEnabled());
  a.powerOff->setChecked(true);
  a.idle->setCurrentIndex(9);  // "1 Hr"
  a.type->setCurrentIndex(2);  // "Shutdown"
  a.applyScheme->setChecked(true);
  a.scheme->setCurrentIndex(1);
  // No programs: Yes goes to the programs page and stores nothing.
  answers_ = {kJobAnswerYes};
  settings_->OnSave();
  EXPECT_EQ(Captions().back(), "No Task Defined");
  EXPECT_EQ(s.tabs->currentIndex(), 1);
  EXPECT_EQ(state_.table.count, 1u);
  // No accepts a job without programs, so this press stores it with an ActionCount of 0.
  answers_ = {kJobAnswerNo};
  settings_->OnSave();
  ASSERT_EQ(state_.table.count, 2u);
  // New jobs go to the end, after "Alpha" at index 0.
  const JobRecord& job = state_.table.jobs[1];
  EXPECT_EQ(job.JobName, u"Night off");
  EXPECT_EQ(job.StartTimeText, u"22:05:00");
  EXPECT_TRUE(job.MonthlyKind && !job.OnDateKind && !job.WeeklyKind);
  EXPECT_EQ(job.MonthStartDay, u"05");
  EXPECT_EQ(job.MonthEndDay, u"20");
  EXPECT_TRUE(job.Months[2]);
  EXPECT_EQ(job.JobDescription, u"March & more");
  EXPECT_TRUE(job.PowerOffFlag);
  EXPECT_EQ(job.IdleForMinutes, 60);
  EXPECT_EQ(job.IdleLabel, u"1 Hr");
  EXPECT_EQ(job.PowerOffType, u"Shutdown");
  EXPECT_EQ(job.SchemeName, u"Office");
  EXPECT_EQ(job.ActionCount, 0u);
  EXPECT_FALSE(settings_->isVisible());
  EXPECT_TRUE(scheduler_->isVisible());
  EXPECT_EQ(Column(scheduler_->controls().list, 0), (std::vector<std::string>{"Alpha", "Night off"}));
  EXPECT_TRUE(scheduler_->controls().save->isVisibleTo(scheduler_.get()));
}

TEST_F(JobWindows, update_refuses_another_jobs_name_and_closing_returns_to_the_adding_mode) {
  JobRecord office = Job(u"Beta", u"Office");
  office.PowerOffFlag = true;
  office.PowerOffType = u"Hibernate";
  office.IdleForMinutes = 25;  // not offered
  AgentHas({Job(u"Alpha"), office});
  OpenForEditing();
  Click(scheduler_->controls().list, 1);
  scheduler_->OnModifyJob();
  ASSERT_TRUE(settings_->updateMode());
  const auto& s = settings_->controls();
  const auto& a = settings_->actions().controls();
  EXPECT_EQ(s.name->text().toStdString(), "Beta");
  EXPECT_EQ(s.startTime->time(), QTime(8, 30, 0));
  EXPECT_TRUE(s.weekly->isChecked());
  EXPECT_TRUE(s.days[1]->isChecked());
  // The scheme by its exact name, not the first that begins with it.
  EXPECT_EQ(a.scheme->currentText().toStdString(), "Office");
  EXPECT_EQ(a.type->currentText().toStdString(), "Hibernate");
  EXPECT_EQ(a.idle->currentText().toStdString(), "20 Mins");
  // The job's one program is loaded into the staged list, which the programs page edits apart from
  // the table.
  EXPECT_EQ(settings_->staged().count, 1u);
  EXPECT_TRUE(s.update->isVisibleTo(settings_.get()));
  EXPECT_FALSE(s.save->isVisibleTo(settings_.get()));

  // Clashes with the other job, "Alpha", again despite the case. The job's own name is left out of
  // the comparison, as the last update in this test shows.
  s.name->setText(QStringLiteral("alpha"));
  settings_->OnUpdate();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Job with name already in the list "}));
  EXPECT_EQ(state_.table.jobs[1].JobName, u"Beta");

  // Closed with its close box: nothing stored, and the next "Add Job.." adds.
  answers_ = {kJobAnswerYes};
  QCloseEvent close;
  // The event is sent straight to the window, so Qt does not hide it as QWidget::close() would;
  // the window's own handler has to do that.
  QApplication::sendEvent(settings_.get(), &close);
  EXPECT_EQ(Captions().back(), "Changes not saved");
  EXPECT_FALSE(settings_->updateMode());
  EXPECT_FALSE(settings_->isVisible());
  EXPECT_TRUE(scheduler_->isVisible());
  scheduler_->OnAddJob();
  // Update mode must end with the close. Otherwise this save would overwrite Beta at index 1
  // instead of appending Gamma at index 2.
  EXPECT_FALSE(settings_->updateMode());
  s.name->setText(QStringLiteral("Gamma"));
  answers_ = {kJobAnswerNo};
  settings_->OnSave();
  ASSERT_EQ(state_.table.count, 3u);
  EXPECT_EQ(state_.table.jobs[1].JobName, u"Beta");
  EXPECT_EQ(state_.table.jobs[2].JobName, u"Gamma");

  // Updating a job under its own name is fine.
  Click(scheduler_->controls().list, 1);
  scheduler_->OnModifyJob();
  s.description->setPlainText(QStringLiteral("new text"));
  settings_->OnUpdate();
  EXPECT_EQ(state_.table.jobs[1].JobDescription, u"new text");
  // The scheme and the program were not touched, so they must come back unchanged from the
  // controls and the staged list.
  EXPECT_EQ(state_.table.jobs[1].SchemeName, u"Office");
  EXPECT_EQ(state_.table.jobs[1].ActionCount, 1u);
  EXPECT_TRUE(state_.modified);
}

// The defaults filled in for a new job do not count as changes, so there is no "Changes not saved"
// question as there is after an edited name.
TEST_F(JobWindows, cancel_right_after_add_with_nothing_typed_asks_nothing) {
  OpenForEditing();
  scheduler_->OnAddJob();
  settings_->OnCancel();
  EXPECT_TRUE(prompts_.empty());
  EXPECT_FALSE(settings_->isVisible());
  EXPECT_TRUE(scheduler_->isVisible());
}

TEST_F(JobWindows, choosing_monthly_takes_the_wake_up_away_and_another_kind_gives_it_back_unchecked) {
  OpenForEditing();
  scheduler_->OnAddJob();
  const auto& s = settings_->controls();
  const auto& a = settings_->actions().controls();
  // Checked first, so the test can tell a cleared box from one that was never set.
  a.wakeUp->setChecked(true);
  s.monthly->click();
  EXPECT_FALSE(a.wakeUp->isChecked());
  EXPECT_FALSE(a.wakeUp->isEnabled());
  EXPECT_TRUE(s.startDay->isVisibleTo(settings_.get()));
  EXPECT_FALSE(s.date->isVisibleTo(settings_.get()));
  // Going back to weekly enables the box but does not restore the earlier check mark; the user has
  // to set it again.
  s.weekly->click();
  EXPECT_TRUE(a.wakeUp->isEnabled());
  EXPECT_FALSE(a.wakeUp->isChecked());
  EXPECT_TRUE(s.days[0]->isVisibleTo(settings_.get()));
  EXPECT_FALSE(s.startDay->isVisibleTo(settings_.get()));
}

TEST_F(JobWindows, the_run_task_page_takes_seven_programs_refuses_a_repeated_path_and_deletes_only_a_selected_one) {
  OpenForEditing();
  scheduler_->OnAddJob();
  JobTasksPage& page = settings_->tasks();
  const auto& t = page.controls();
  // A .cmd file is refused, while .exe and .bat paths are accepted further down.
  t.path->setText(QStringLiteral("C:\\tools\\run.cmd"));
  page.OnAddTask();
  EXPECT_EQ(Captions().back(), "Invalid File Path");
  // Adds p0 to p5, one short of the limit of seven, leaving room for the repeating program.
  for (int k = 0; k < 6; ++k) {
    t.path->setText(QString::fromStdString("C:\\p" + std::to_string(k) + ".exe"));
    page.OnAddTask();
  }
  // The same path as C:\p2.exe apart from case, so it counts as a repeat and the field is emptied.
  t.path->setText(QStringLiteral("c:\\P2.EXE"));
  page.OnAddTask();
  EXPECT_EQ(Captions().back(), "Application exe already in the list ");
  EXPECT_TRUE(t.path->text().isEmpty());
  t.path->setText(QStringLiteral("C:\\last.bat"));
  t.repeat->click();
  t.interval->setCurrentIndex(5);  // "2 Hours"
  t.endTime->setTime(QTime(18, 0, 0));
  // The seventh program is still stored; the message tells that the list is now full, and the path
  // field and Add button are disabled.
  page.OnAddTask();
  EXPECT_EQ(Captions().back(), "Max Task limit reached.");
  EXPECT_EQ(settings_->staged().count, 7u);
  EXPECT_FALSE(t.path->isEnabled());
  EXPECT_FALSE(t.add->isEnabled());
  EXPECT_EQ(t.list->topLevelItem(6)->text(1).toStdString(), "18:00:00");
  EXPECT_EQ(t.list->topLevelItem(6)->text(2).toStdString(), "2 Hours");
  // A program that does not repeat shows asterisks in place of an end time.
  EXPECT_EQ(t.list->topLevelItem(0)->text(1).toStdString(), "****");
  EXPECT_EQ(settings_->staged().entries[6].RepeatMinutes, 120);

  // Delete with no row selected drops nothing.
  t.list->setCurrentItem(nullptr);
  page.OnDeleteTask();
  EXPECT_EQ(settings_->staged().count, 7u);

  // A double click loads the program, with its interval.
  t.list->setCurrentItem(t.list->topLevelItem(6));
  page.OnListActivated();
  EXPECT_TRUE(t.update->isVisibleTo(&page));
  EXPECT_EQ(t.interval->currentText().toStdString(), "2 Hours");
  EXPECT_EQ(t.endTime->time(), QTime(18, 0, 0));
  // The list is still full, but the path can be edited because a loaded program is updated in
  // place.
  EXPECT_TRUE(t.path->isEnabled());

  Click(t.list, 0);
  page.OnDeleteTask();
  EXPECT_EQ(settings_->staged().count, 6u);
  // The remaining entries move up, so p1 takes the place of the deleted p0. With six left there is
  // room again, and the path field is enabled.
  EXPECT_EQ(settings_->staged().entries[0].ProgramPath, u"C:\\p1.exe");
  EXPECT_TRUE(t.path->isEnabled());
}

// The name field takes no more than the agent's job record holds, so the
// agent stores every name whole and two names never share a wake-up task.
TEST_F(JobWindows, the_agent_stores_every_name_the_editor_takes_whole) {
  AgentHas({});
  OpenForEditing();
  // The names differ in their 61st character alone. The field holds fewer than 60, as checked
  // below, so both come out equal and the second is refused.
  const QString longName(60, QLatin1Char('N'));
  for (const QString& tail : {QStringLiteral("A"), QStringLiteral("B")}) {
    scheduler_->OnAddJob();
    const auto& s = settings_->controls();
    s.name->clear();
    // Typed key by key, so the field's length limit applies as it does for a user.
    QTest::keyClicks(s.name, longName + tail);
    answers_ = {kJobAnswerNo};  // no programs
    settings_->OnSave();
  }
  scheduler_->OnSave();
  ASSERT_EQ(Sent(channels::SendApplySchedulerSettings), 1u);
  const std::u16string& request = sent_.back().second;
  auto record = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  // Feeds the console's real request to the agent's own parser, so a name limit that differs
  // between the two sides would show as a shortened name in the record.
  ASSERT_EQ(XMLSchedulerParse(request, reply, *record, kModeRequest, testing_support::MakeRequest()),
            ReadOutcome::kRead);
  // The second name, cut by the field to the first one, is refused as a repeat.
  ASSERT_EQ(record->JobCount, 1);
  ASSERT_EQ(state_.table.count, 1u);
  EXPECT_EQ(record->Name[0].str(), state_.table.jobs[0].JobName);
  EXPECT_LT(state_.table.jobs[0].JobName.size(), static_cast<std::size_t>(longName.size()));
  EXPECT_EQ(Captions().back(), "Job with name already in the list ");
}

// What a control is and where it stands, for a failure message.
std::string Describe(const QWidget& control) {
  std::string text = control.metaObject()->className();
  if (const auto* button = qobject_cast<const QAbstractButton*>(&control))
    text += " \"" + button->text().toStdString() + "\"";
  else if (const auto* label = qobject_cast<const QLabel*>(&control))
    text += " \"" + label->text().toStdString() + "\"";
  else if (const auto* frame = qobject_cast<const QGroupBox*>(&control))
    text += " \"" + frame->title().toStdString() + "\"";
  // The position is relative to the parent, the same coordinates the frame check compares.
  const QRect g = control.geometry();
  return text + " at " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) +
         "x" + std::to_string(g.height());
}

// The shown controls of `window` that meet one of its shown frames (a group
// box among their siblings) without lying inside the frame's contents: each
// stands on the frame's border or on its title. A frame that holds another
// whole is no control standing on it.
std::vector<std::string> ControlsAcrossFrames(QWidget& window) {
  // Applies the style first, since the border and title it draws decide how large a frame's
  // contents are.
  window.ensurePolished();
  std::vector<std::string> across;
  // Direct children share one coordinate system, so their rectangles can be compared as they are.
  QList<QWidget*> controls = window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // isHidden is true for controls hidden themselves, not for those whose window has not been
  // shown, so the check works on windows that were never opened.
  controls.removeIf([](const QWidget* control) { return control->isHidden(); });
  for (const QWidget* control : controls) {
    for (const QWidget* child : controls) {
      const auto* frame = qobject_cast<const QGroupBox*>(child);
      if (frame == nullptr || child == control || !frame->geometry().intersects(control->geometry())) continue;
      if (qobject_cast<const QGroupBox*>(control) != nullptr && control->geometry().contains(frame->geometry()))
        continue;
      // contentsRect is in the frame's own coordinates and is moved into the parent's first:
      // contents starting at 3,15 in a frame at 10,20 start at 13,35 there. Touching the border or
      // title strip is therefore reported although the control lies within the outer rectangle.
      if (!frame->contentsRect().translated(frame->pos()).contains(control->geometry()))
        across.push_back(Describe(*control) + " on " + Describe(*frame));
    }
  }
  return across;
}

// Every control of the job windows and pages lies inside the frames it
// stands in (the check boxes whose box is at their right end too), with the
// controls of each schedule kind shown.
TEST_F(JobWindows, every_control_lies_inside_the_frames_it_stands_in) {
  struct Window {
    const char* name;
    QWidget* widget;
    QRadioButton* kind = nullptr;  // the schedule kind chosen first, if any
  };
  const auto& s = settings_->controls();
  // The settings window is listed once for each schedule kind, because each kind shows different
  // controls and hidden ones are skipped.
  const Window windows[] = {
      {"Job Scheduler", scheduler_.get()},
      {"Job Settings, On Date", settings_.get(), s.onDate},
      {"Job Settings, Weekly", settings_.get(), s.weekly},
      {"Job Settings, Monthly", settings_.get(), s.monthly},
      {"Zelvane Action page", &settings_->actions()},
      {"Run Task page", &settings_->tasks()},
  };
  for (const Window& window : windows) {
    if (window.kind != nullptr) window.kind->click();
    // Compared with an empty list rather than by count, so a failure prints the description of
    // each misplaced control.
    EXPECT_EQ(ControlsAcrossFrames(*window.widget), std::vector<std::string>{}) << window.name;
  }
}

}  // namespace
}  // namespace zlv::console
