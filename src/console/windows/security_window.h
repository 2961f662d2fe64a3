// The System Security Settings window: which desktop devices and features
// the agent keeps switched off. Each of its eight boxes stands for one entry
// of the device record, "YES" (switched off), "NO" or "NA" (the machine has
// no such device: the box stays cleared and unusable).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/windows/settings_services.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zlv::console {

inline constexpr int kSecurityHelpCommand = 7581;
inline constexpr int kSecurityRefreshCommand = 7582;
inline constexpr std::size_t kDeviceBoxCount = 8;

// The entries of the record in the boxes' order: USB storage, CD/DVD, web
// camera, Bluetooth, WIFI, registry edit, firewall, wake on LAN.
std::array<std::u16string*, kDeviceBoxCount> DeviceEntries(DeviceSettingsTable& table);

// What one entry shows.
struct DeviceBoxLook {
  bool checked = false;
  bool statusShown = false;
  bool statusEnabled = false;
  std::u16string_view status;  // "(Disabled)", "(Not Applicable)" or nothing
  bool editable = false;       // enabled by "Edit"
};
DeviceBoxLook DecideDeviceBox(std::u16string_view entry);
// The entry "Set" writes for a box: "NA" stays, else "YES" when checked, "NO" when cleared.
std::u16string EntryAfterSet(std::u16string_view entry, bool checked);

class SecurityWindow : public QWidget {
 public:
  explicit SecurityWindow(SettingsServices& services, QWidget* parent = nullptr);

  // Keeps `table` and shows it (FillDeviceChecks).
  void Fill(const DeviceSettingsTable& table);
  void FillDeviceChecks();
  // GetCurrentDeviceSettings; fills on success, the request-failed handler on failure.
  bool Fetch();
  // The "&System Security" command: fetches first when the settings may have
  // changed since the last fetch, then shows the window.
  void Open();

  void OnEdit();
  void OnSet();
  void OnCancel();
  void OnOk();
  void OnCloseBox();
  void OnCommand(int command);

  // The host name the window names (read at each paint).
  std::function<std::u16string()> hostName;
  // Set by "Set" and at start: the next opening asks the agent first.
  bool refetch = true;

  struct Controls {
    QLineEdit* host;
    std::array<QCheckBox*, kDeviceBoxCount> boxes;
    std::array<QLineEdit*, kDeviceBoxCount> statuses;
    QPushButton *edit, *ok, *set, *cancel;
  };
  const Controls& controls() const { return c_; }
  const DeviceSettingsTable& table() const { return table_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void DisableBoxes();
  void Leave();

  SettingsServices& services_;
  Controls c_{};
  DeviceSettingsTable table_;
};

}  // namespace zlv::console
