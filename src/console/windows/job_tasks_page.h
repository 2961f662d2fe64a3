// The Job Settings window's "Run Task" page: the programs a job runs, staged
// until the job is saved.
#pragma once

#include <cstddef>
#include <optional>

#include <QWidget>

#include "console/client/job_table.h"
#include "console/windows/job_window_services.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTimeEdit;
class QTreeWidget;

namespace zlv::console {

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

}  // namespace zlv::console
