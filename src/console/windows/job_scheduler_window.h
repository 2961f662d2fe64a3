// The Job Scheduler window: the job list, the only place jobs are saved to
// the agent. It lays its controls out at client coordinates (inside the
// client area of its console window, or on its own in tests: showing and
// hiding act on the top-level window) and fills itself from the job table of
// the client library; it hands a job to the Job Settings window to add or
// modify, and takes the table back when that window closes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <QWidget>

#include "console/windows/job_window_services.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::u16string_view kTenJobsLine1 =
    u"Zelvane users can schedule up to ten jobs. Ten jobs are already scheduled.";
inline constexpr std::u16string_view kTenJobsLine2 =
    u"Please delete one / more of the exisiting jobs, if you want to schedule new ones.";

// ---------------------------------------------------------------------------
// Records

// The Job Settings window, as the Job Scheduler window opens it.
class JobEditor {
 public:
  // "Add Job..": a new job, in the adding mode.
  virtual void BeginAdd() = 0;
  // "Modify Job..": entry `index` of the table, in the modifying mode; false
  // (and nothing shown) when the index is not a job.
  virtual bool BeginModify(std::size_t index) = 0;

 protected:
  ~JobEditor() = default;
};

// ---------------------------------------------------------------------------
// The Job Scheduler window

class JobSchedulerWindow : public QWidget {
 public:
  JobSchedulerWindow(JobSchedulerState& state, JobWindowServices& services, QWidget* parent = nullptr);

  void SetSettingsWindow(JobEditor* settings) { settings_ = settings; }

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
  JobEditor* settings_ = nullptr;
  Controls c_{};
};

}  // namespace zlv::console
