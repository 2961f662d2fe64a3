// The job scheduler's windows in the console: made inside the shell's Job
// Scheduler and Job Settings windows and their two page windows, and hooked to
// the shell: the "&Job Scheduler" command opens them, the scheme list follows
// the agent's schemes, the request-failed handler puts the list back to its
// view state, and the windows' close boxes and "&Help" are theirs.
#pragma once

#include <filesystem>

#include "console/windows/console_shell.h"
#include "console/windows/exchange_link.h"
#include "console/windows/job_scheduler_window.h"
#include "console/windows/job_settings_window.h"
#include "console/windows/prompter.h"

namespace zlv::console {

inline constexpr int kSchedulerHelpCommand = 7579;
inline constexpr std::u16string_view kSchedulerHelpTopic = u"Job Scheduler.htm";

class JobWindowSet {
 public:
  // The shell, the link and the prompter outlive the set.
  JobWindowSet(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter);

  JobSchedulerWindow& scheduler() { return *scheduler_; }
  JobSettingsWindow& settings() { return *settings_; }
  JobSchedulerState& state() { return state_; }

  // The "&Job Scheduler" command: the window, and the main window disabled.
  void Open();

  // The screenshot mode's pictures, into `folder`, of the jobs the agent
  // holds: the list ("SchedulerMClass.png"), the first job in the Job
  // Settings window ("SchedulerJobClass.png") with its programs page
  // ("SchdJobTab2Class.png"), and a new job monthly and weekly
  // ("SchedulerJobClass-monthly.png", "-weekly.png"). The windows are closed
  // again. The number of files written.
  int WriteScreenshots(const std::filesystem::path& folder);

 private:
  ConsoleShell& shell_;
  Prompter& prompter_;
  JobSchedulerState state_;
  JobWindowServices services_;
  JobSchedulerWindow* scheduler_ = nullptr;
  JobSettingsWindow* settings_ = nullptr;
};

}  // namespace zlv::console
