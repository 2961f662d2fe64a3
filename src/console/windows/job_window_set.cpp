/*
 * Wires the two job windows into the console: it fills one set of service callbacks, builds both
 * windows on them and on one job state, then hooks them to the shell's commands, close boxes and
 * refresh handlers. Opening goes through the list window, which fetches the jobs when needed, and
 * only a successful opening covers the main window. The screenshot run drives the windows' own
 * handlers and saves pictures between the steps.
 */
#include "console/windows/job_window_set.h"

#include <algorithm>

#include <QCheckBox>
#include <QRadioButton>
#include <QTreeWidget>

#include "common/install_path.h"
#include "platform/clock.h"

namespace zlv::console {
namespace {

BoxIcon IconOf(JobPromptIcon icon) {
  switch (icon) {
    case JobPromptIcon::kInformation:
      return BoxIcon::kInformation;
    case JobPromptIcon::kWarning:
      return BoxIcon::kExclamation;
    case JobPromptIcon::kQuestion:
      return BoxIcon::kQuestion;
    case JobPromptIcon::kError:
      return BoxIcon::kError;
  }
  return BoxIcon::kNone;
}

}  // namespace

JobWindowSet::JobWindowSet(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter)
    : shell_(shell), prompter_(prompter) {
  ConsoleWindowTable& windows = shell.windows();
  ConsoleWindow* schedulerWindow = windows.Window(WindowId::kJobScheduler);
  ConsoleWindow* settingsWindow = windows.Window(WindowId::kJobSettings);

  services_.send = [&link](const AgentChannel& channel, std::u16string_view request) {
    return link.Exchange(channel, request, -1);
  };
  // settings_ and scheduler_ are read when a box is shown, not when this callback is set: neither
  // window exists yet at this point.
  services_.prompt = [this](const JobPrompt& prompt) {
    // The box belongs to whichever job window is in front.
    QWidget* owner = settings_ != nullptr && settings_->window()->isVisible() ? settings_->window()
                                                                                : scheduler_->window();
    return prompter_.Message({.owner = owner,
                              .text = prompt.text,
                              .caption = prompt.caption,
                              .icon = IconOf(prompt.icon),
                              .buttons = prompt.yesNo ? BoxButtons::kYesNo : BoxButtons::kOk});
  };
  services_.chooseProgram = [this] { return prompter_.OpenFile(JobProgramDialog(&settings_->tasks())); };
  services_.connectionLost = [this] { shell_.OnSchedulerConnectionLost(); };
  services_.backToMain = [this] { shell_.ReturnToMainWindow(); };
  services_.now = [] {
    const platform::LocalTime t = platform::SystemClock().Now();
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
  };
  services_.hostName = [this] { return shell_.tables().systemDetails.hostName; };

  // The windows become children of the shell windows' client widgets, which own them. They work on
  // state_ and services_ of this object, so it must outlive their use.
  scheduler_ = new JobSchedulerWindow(state_, services_, schedulerWindow->client());
  settings_ = new JobSettingsWindow(state_, services_, *scheduler_, settingsWindow->client(),
                                    windows.Page(WindowId::kJobActionsTab), windows.Page(WindowId::kJobTasksTab));
  // Each window needs the other: the settings window takes the list window at construction, so the
  // list window gets its pointer only now.
  scheduler_->SetSettingsWindow(settings_);
  settings_->actions().SetSchemeNames(shell.tables().schemes.names);

  schedulerWindow->onClose = [this] { scheduler_->OnClose(); };
  settingsWindow->onClose = [this] { settings_->OnCloseBox(); };
  schedulerWindow->onCommand = [this](int command) {
    if (command == kSchedulerHelpCommand)
      prompter_.ShowHelp(InstallFile("docs\\help\\Zelvane_Help_SE.chm"), kSchedulerHelpTopic);
  };
  shell.actions().OnTriggered(action_ids::kJobScheduler, [this] { Open(); });
  shell.reset.schedulerListState = [this] { scheduler_->SetViewState(); };
  // The scheme list of the "Zelvane Action" page follows the agent's schemes,
  // beside whatever else fills the scheme lists.
  shell.fill.schemeCombos = [this, before = shell.fill.schemeCombos](const NameTable& schemes) {
    // The handler installed earlier was copied into the capture before being replaced; it may be
    // empty.
    if (before) before(schemes);
    settings_->actions().SetSchemeNames(schemes.names);
  };
}

void JobWindowSet::Open() {
  // On failure the list window has already hidden itself and reported the lost connection, so the
  // main window stays uncovered.
  if (!scheduler_->Open()) return;
  shell_.CoverMainWindow();
}

int JobWindowSet::WriteScreenshots(const std::filesystem::path& folder) {
  int written = 0;
  const auto save = [&](WindowId id, const char* name) {
    QWidget* window = shell_.windows().Widget(id);
    window->ensurePolished();
    if (window->grab().save(QString::fromStdString((folder / name).string()), "PNG")) ++written;
  };
  if (!scheduler_->Open()) return written;
  save(WindowId::kJobScheduler, "SchedulerMClass.png");
  scheduler_->OnEdit();
  QTreeWidget* list = scheduler_->controls().list;
  if (list->topLevelItemCount() > 0) {
    // The first job with programs to run, so that both pages show something.
    int row = 0;
    for (std::size_t i = 0; i < state_.table.count && i < state_.table.jobs.size(); ++i)
      if (state_.table.jobs[i].ActionCount > 0) {
        row = static_cast<int>(i);
        break;
      }
    row = std::min(row, list->topLevelItemCount() - 1);
    list->setCurrentItem(list->topLevelItem(row));
    // Setting the current item does not emit itemClicked, so the signal is sent by hand to run
    // OnListClick.
    Q_EMIT list->itemClicked(list->topLevelItem(row), 0);
    scheduler_->OnModifyJob();
    save(WindowId::kJobSettings, "SchedulerJobClass.png");
    settings_->SelectJobPage(1);
    QTreeWidget* programs = settings_->tasks().controls().list;
    if (programs->topLevelItemCount() > 0) programs->setCurrentItem(programs->topLevelItem(0));
    save(WindowId::kJobSettings, "SchdJobTab2Class.png");
    // With a job name loaded this asks whether to discard, and only Yes leaves the settings
    // window.
    settings_->OnCancel();
  }
  if (state_.table.count < kMaxScheduledJobs) {
    scheduler_->OnAddJob();
    // click() rather than setChecked(), because the controls of each kind are switched by the
    // clicked signal.
    settings_->controls().monthly->click();
    settings_->controls().months[2]->setChecked(true);
    save(WindowId::kJobSettings, "SchedulerJobClass-monthly.png");
    settings_->controls().weekly->click();
    save(WindowId::kJobSettings, "SchedulerJobClass-weekly.png");
    // The new job has no name, description or programs, so this leaves without a question.
    settings_->OnCancel();
  }
  shell_.windows().Widget(WindowId::kJobSettings)->hide();
  shell_.windows().Widget(WindowId::kJobScheduler)->hide();
  shell_.ReturnToMainWindow();
  return written;
}

}  // namespace zlv::console
