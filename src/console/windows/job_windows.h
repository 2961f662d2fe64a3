// The job scheduler's windows: the Job Scheduler window (the job list, the
// only place jobs are saved to the agent), the Job Settings window that edits
// one job, and its two pages ("Zelvane Action" and "Run Task").
//
// Each window is one widget that lays its controls out at client coordinates
// (inside the client area of its console window, or on its own in tests:
// showing and hiding act on the top-level window) and fills itself from plain
// records (the job table of the client library).
// Everything they need from around them (the agent exchange, message boxes,
// the Open-file dialog, the clock, the way back to the main window) comes in
// through JobWindowServices, so that tests answer it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QWidget>

#include "console/client/agent_transport.h"
#include "console/client/job_table.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTimeEdit;
class QTreeWidget;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// The answers of a box, as the windows compare them.
inline constexpr int kJobAnswerOk = 1;
inline constexpr int kJobAnswerYes = 6;
inline constexpr int kJobAnswerNo = 7;

inline constexpr std::u16string_view kTenJobsLine1 =
    u"Zelvane users can schedule up to ten jobs. Ten jobs are already scheduled.";
inline constexpr std::u16string_view kTenJobsLine2 =
    u"Please delete one / more of the exisiting jobs, if you want to schedule new ones.";

// ---------------------------------------------------------------------------
// Records

enum class JobPromptIcon { kInformation, kWarning, kQuestion, kError };

// One message box.
struct JobPrompt {
  std::u16string text;
  std::u16string caption;
  JobPromptIcon icon = JobPromptIcon::kWarning;
  bool yesNo = false;  // Yes and No; else OK
};

struct JobWindowServices {
  // One exchange with the agent.
  std::function<ExchangeResult(const AgentChannel&, std::u16string_view request)> send;
  // A message box; its answer (kJobAnswerYes, ...).
  std::function<int(const JobPrompt&)> prompt;
  // The Open-file dialog of a job's program; none when cancelled.
  std::function<std::optional<std::u16string>()> chooseProgram;
  // A failed exchange of the Job Scheduler window: the main window's
  // connection-lost treatment (the window has hidden itself already).
  std::function<void()> connectionLost;
  // The Job Scheduler window closed: enable and activate the main window.
  std::function<void()> backToMain;
  // The local time the pickers start at.
  std::function<QDateTime()> now;
  // The host name the Job Scheduler window names.
  std::function<std::u16string()> hostName;
};

// The console's copy of the jobs and whether it matches the agent's.
struct JobSchedulerState {
  JobTable table;
  bool loaded = false;    // fetched from the agent
  bool added = false;     // a job stored or deleted since
  bool modified = false;  // a job updated or deleted, or all removed, since
};

class JobSettingsWindow;

// ---------------------------------------------------------------------------
// The Job Scheduler window

class JobSchedulerWindow : public QWidget {
 public:
  JobSchedulerWindow(JobSchedulerState& state, JobWindowServices& services, QWidget* parent = nullptr);

  void SetSettingsWindow(JobSettingsWindow* settings) { settings_ = settings; }

  // The "&Job Scheduler" command: fetches the jobs when the table may not
  // match the agent's, then shows the window. False (and the connection-lost
  // treatment) when the fetch failed.
  bool Open();
  void FillJobList();
  void SetViewState();
  void SetEditState();
  // The Job Settings window closed: this window again, in its edit state.
  void ReturnFromSettings(bool disableModify);

  // Controls, for the window's own code and for tests.
  struct Controls {
    QLabel* hostLine;
    QPushButton *edit, *ok, *cancel, *save, *add, *modify, *remove;
    QCheckBox* removeAll;
    QPushButton* removeAllOk;
    QTreeWidget* list;
    QGroupBox* notice;
  };
  const Controls& controls() const { return c_; }

  void OnEdit();
  void OnClose();  // "OK", "Cancel" and the close box
  void OnSave();
  void OnAddJob();
  void OnModifyJob();
  void OnDeleteJob();
  void OnRemoveAllToggled();
  void OnRemoveAllOk();
  void OnListClick();

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  // Fetches the agent's jobs into the table; false when the exchange failed.
  bool Fetch();
  // The status of an apply: on a failure reply the message and the agent's jobs again.
  bool Apply();
  void SetButtons(std::initializer_list<QPushButton*> buttons, bool enabled);
  void ShowNotice(bool tenJobs);

  JobSchedulerState& state_;
  JobWindowServices& services_;
  JobSettingsWindow* settings_ = nullptr;
  Controls c_{};
};

// ---------------------------------------------------------------------------
// The Job Settings window's pages

class JobActionsPage : public QWidget {
 public:
  explicit JobActionsPage(QWidget* parent);

  // The scheme list's entries (the agent's schemes).
  void SetSchemeNames(const std::vector<std::u16string>& names);
  void Reset();
  // Writes the page into the action fields of `job` (every one first cleared).
  void StoreInto(JobRecord& job) const;
  void Load(const JobRecord& job);
  void EnableWakeUp(bool enabled);

  struct Controls {
    QCheckBox *wakeUp, *powerOff, *appSensor, *applyScheme;
    QComboBox *idle, *type, *scheme;
  };
  const Controls& controls() const { return c_; }

 private:
  Controls c_{};
  std::vector<std::u16string> schemes_;
};

class JobTasksPage : public QWidget {
 public:
  JobTasksPage(StagedPrograms& staged, JobWindowServices& services, QWidget* parent);

  void FillActionList();
  void ClearProgramInputs();
  void EnableProgramInputs(bool enabled);
  void Reset();
  // True when the path or the parameters field holds text.
  bool HasInput() const;

  void OnAddTask();
  void OnUpdateTask();
  void OnDeleteTask();
  void OnBrowse();
  void OnRepeatToggled();
  void OnListClick();
  void OnListActivated();

  struct Controls {
    QLineEdit *path, *parameters;
    QPushButton* browse;
    QCheckBox* repeat;
    QComboBox* interval;
    QTimeEdit* endTime;
    QPushButton *update, *add, *remove;
    QTreeWidget* list;
  };
  const Controls& controls() const { return c_; }

 private:
  // The path field's checks; false after the refusal's message.
  bool ValidateRunTaskPath();
  // The inputs as a program to run; none when the path is refused.
  std::optional<JobAction> ReadInputs();
  int SelectionMark() const;

  StagedPrograms& staged_;
  JobWindowServices& services_;
  std::optional<std::size_t> editedProgram_;
  Controls c_{};
};

// ---------------------------------------------------------------------------
// The Job Settings window

class JobSettingsWindow : public QWidget {
 public:
  // The pages are made inside `actionsHost` and `tasksHost` when given
  // (shown and hidden as the tabs choose), else inside this widget.
  JobSettingsWindow(JobSchedulerState& state, JobWindowServices& services, JobSchedulerWindow& scheduler,
                    QWidget* parent = nullptr, QWidget* actionsHost = nullptr, QWidget* tasksHost = nullptr);

  // "Add Job..": a new job, in the adding mode.
  void BeginAdd();
  // "Modify Job..": entry `index` of the table, in the modifying mode; false
  // (and nothing shown) when the index is not a job.
  bool BeginModify(std::size_t index);
  void SelectJobPage(int page);
  bool updateMode() const { return editedIndex_.has_value(); }

  void OnSave();
  void OnUpdate();
  void OnCancel();
  // The close box.
  void OnCloseBox();
  void OnKindChanged();

  JobActionsPage& actions() { return *actions_; }
  JobTasksPage& tasks() { return *tasks_; }
  const StagedPrograms& staged() const { return staged_; }

  struct Controls {
    QTabBar* tabs;
    QLineEdit* name;
    QPlainTextEdit* description;
    QCheckBox* enabled;
    QRadioButton *onDate, *weekly, *monthly;
    std::array<QCheckBox*, 7> days;
    std::array<QCheckBox*, 12> months;
    QComboBox *startDay, *endDay;
    QGroupBox *startDayFrame, *endDayFrame;
    QTimeEdit* startTime;
    QCheckBox* startTimeSet;  // the picker's "none" box: cleared, the picker gives no time
    QDateEdit* date;
    QPushButton *save, *cancel, *update;
  };
  const Controls& controls() const { return c_; }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  // The job the controls describe; none (after its message) when the name
  // or the start time refuses it.
  std::optional<JobRecord> ReadJob(bool duplicateTest);
  // Leaves the window: every control back to a new job, the adding mode, and
  // the Job Scheduler window shown in its edit state.
  void Leave(bool disableModify);
  bool AskToDiscard(std::u16string_view caption);
  void ResetScheduleKind();
  void ShowKindControls();

  JobSchedulerState& state_;
  JobWindowServices& services_;
  JobSchedulerWindow& scheduler_;
  StagedPrograms staged_;
  std::optional<std::size_t> editedIndex_;
  JobActionsPage* actions_ = nullptr;
  JobTasksPage* tasks_ = nullptr;
  QWidget* actionsFrame_ = nullptr;
  QWidget* tasksFrame_ = nullptr;
  Controls c_{};
};

}  // namespace zlv::console
