// The job windows inside the shell: the "&Job Scheduler" command, the scheme
// list, the close boxes and the request-failed path.

#include "console/windows/job_window_set.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTreeWidget>

#include "shell_fixture.h"

namespace zlv::console {
namespace {

using namespace action_ids;

// Makes a fetch reply out of the console's own request builder, which uses the same job elements.
// The one record is appended twice with a new name, so Beta is weekly as well. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
std::u16string TwoJobs() {
  JobTable table;
  JobRecord job;
  job.JobName = u"Alpha";
  job.WeeklyKind = true;
  AppendJob(table, job);
  job.JobName = u"Beta";
  AppendJob(table, job);
  std::u16string reply;
  EXPECT_TRUE(BuildSchedulerRequest(reply, table));
  return reply;
}

// Members are built in the order they are declared and destroyed in reverse: the application, then
// the agent and prompter, then the shell that points to them, and last the job windows that use
// all three. Keep that order when adding a member. The constructor body runs after all of them
// exist.
class JobWindowSetTest : public ::testing::Test {
 protected:
  JobWindowSetTest() { agent_.AnswerEverything(); }
  // The application object comes before any widget.
  struct AppFirst {
    AppFirst() { testing::App(); }
  } app_;
  testing::ScriptedAgent agent_;
  testing::RecordingPrompter prompter_;
  ConsoleShell shell_{{.link = &agent_, .prompter = &prompter_}};
  JobWindowSet jobs_{shell_, agent_, prompter_};
};

TEST_F(JobWindowSetTest, the_command_opens_the_list_over_the_disabled_main_window_and_the_close_box_returns) {
  agent_.Always("GetCurrentSchedulerSettings", TwoJobs());
  ConsoleWindow* window = shell_.windows().Window(WindowId::kJobScheduler);
  ConsoleWindow* mainWindow = shell_.windows().Main();
  mainWindow->show();
  // Goes through the shell's action, so the test also covers the link between the command and the
  // job windows.
  shell_.actions().Trigger(kJobScheduler);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(mainWindow->isEnabled());
  EXPECT_FALSE(shell_.connection().mainWindowActive);
  EXPECT_EQ(jobs_.scheduler().controls().list->topLevelItemCount(), 2);
  // The job list fills the client area of the shell's window.
  EXPECT_EQ(jobs_.scheduler().parentWidget(), window->client());

  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(mainWindow->isEnabled());
  EXPECT_TRUE(shell_.connection().mainWindowActive);
}

TEST_F(JobWindowSetTest, a_failed_fetch_runs_the_schedulers_request_failed_handler) {
  // A queued nullopt stands for an exchange that brought no reply.
  agent_.Queue("GetCurrentSchedulerSettings", std::nullopt);
  shell_.windows().Main()->show();
  shell_.actions().Trigger(kJobScheduler);
  EXPECT_FALSE(shell_.windows().Window(WindowId::kJobScheduler)->isVisible());
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
  EXPECT_TRUE(shell_.windows().Main()->isEnabled());
}

TEST_F(JobWindowSetTest, the_scheme_list_follows_the_agents_schemes_and_the_pages_live_in_the_page_windows) {
  NameTable schemes;
  schemes.names = {u"Balanced", u"Minimum"};
  // The hook has to be filled by now, since the next line calls it.
  ASSERT_TRUE(shell_.fill.schemeCombos);
  shell_.fill.schemeCombos(schemes);
  EXPECT_EQ(jobs_.settings().actions().controls().scheme->count(), 2);
  EXPECT_EQ(jobs_.settings().actions().parentWidget(), shell_.windows().Page(WindowId::kJobActionsTab));
  EXPECT_EQ(jobs_.settings().tasks().parentWidget(), shell_.windows().Page(WindowId::kJobTasksTab));
  jobs_.settings().SelectJobPage(1);
  // Neither window has been shown here, so isVisible would be false for both pages. isVisibleTo
  // asks whether a page would appear once its window did.
  EXPECT_FALSE(shell_.windows().Page(WindowId::kJobActionsTab)->isVisibleTo(shell_.windows().Window(WindowId::kJobSettings)));
  EXPECT_TRUE(shell_.windows().Page(WindowId::kJobTasksTab)->isVisibleTo(shell_.windows().Window(WindowId::kJobSettings)));
}

}  // namespace
}  // namespace zlv::console
