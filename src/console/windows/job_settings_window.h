// The Job Settings window: edits one job (its name, start time, kind of
// schedule) with its two pages, "Zelvane Action" and "Run Task", and hands it
// back to the Job Scheduler window's table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <QWidget>

#include "console/client/job_table.h"
#include "console/windows/job_actions_page.h"
#include "console/windows/job_scheduler_window.h"
#include "console/windows/job_tasks_page.h"
#include "console/windows/job_window_services.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTimeEdit;

namespace zlv::console {

class JobSettingsWindow : public QWidget, public JobEditor {
 public:
  // The pages are made inside `actionsHost` and `tasksHost` when given
  // (shown and hidden as the tabs choose), else inside this widget.
  JobSettingsWindow(JobSchedulerState& state, JobWindowServices& services, JobSchedulerWindow& scheduler,
                    QWidget* parent = nullptr, QWidget* actionsHost = nullptr, QWidget* tasksHost = nullptr);

  // "Add Job..": a new job, in the adding mode.
  void BeginAdd() override;
  // "Modify Job..": entry `index` of the table, in the modifying mode; false
  // (and nothing shown) when the index is not a job.
  bool BeginModify(std::size_t index) override;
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
