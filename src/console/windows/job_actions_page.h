// The Job Settings window's "Zelvane Action" page: waking up, powering off
// upon idleness and applying a scheme at the job's time.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

#include "console/client/job_table.h"

class QCheckBox;
class QComboBox;

namespace zlv::console {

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

}  // namespace zlv::console
