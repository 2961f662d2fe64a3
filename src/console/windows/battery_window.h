// The Battery Information window: the power source, the battery charge and
// the remaining time, and, when the machine has a system battery, a battery
// picture with a coloured charge bar and the charge text.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/windows/settings_services.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace zlv::console {

inline constexpr int kBatteryRefreshCommand = 3056;

// Whether the battery parts show: row 5 (SystemBatteriesPresent) is "YES".
bool HasSystemBattery(const BatteryInfoTable& table);

class BatteryWindow : public QWidget {
 public:
  explicit BatteryWindow(SettingsServices& services, QWidget* parent = nullptr);

  // The list's rows 0 to 2, the charge bar and text, the battery parts.
  void Fill(const BatteryInfoTable& table);
  // GetBatteryInfo; the request-failed handler on failure.
  bool Refresh();
  // OK and the close box.
  void OnClose();
  void OnCommand(int command);

  // A fetched table (the shell keeps it).
  std::function<void(const BatteryInfoTable&)> onFetched;
  // The power mode changed since it was last shown: the main window repaints.
  std::function<void()> powerModeChanged;

  struct Controls {
    QTreeWidget* list;
    QProgressBar* bar;
    QLineEdit* charge;
    QPushButton* ok;
  };
  const Controls& controls() const { return c_; }
  bool batteryShown() const { return batteryShown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsServices& services_;
  Controls c_{};
  bool batteryShown_ = false;
  std::u16string lastPowerMode_;
};

}  // namespace zlv::console
