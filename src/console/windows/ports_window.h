// The Communication Ports window: the agent's TCP and UDP ports. A change
// takes effect only when the agent and the console start again, and the
// window says so. The other fields of the host record are neither shown nor
// changed: they go back to the agent as it gave them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/windows/settings_services.h"

class QLineEdit;
class QPushButton;

namespace zlv::console {

inline constexpr int kPortsHelpCommand = 3050;
inline constexpr int kPortsRefreshCommand = 3051;
inline constexpr std::u16string_view kPortRangeText =
    u"Please enter an integer value in the range (1024 \u2013 65535) as the port number.";
inline constexpr std::u16string_view kInvalidPortCaption = u"Invalid Port Number";
inline constexpr std::u16string_view kRestartText =
    u"Please restart Zelvane for the new settings to take effect.\n(both Zelvane service and Zelvane console.)";
inline constexpr std::u16string_view kRestartCaption = u"Restart Zelvane ";

// The message for a port field's text, none when it is a port the agent may
// take (1024 to 65535). `blankText` names the field.
std::optional<std::u16string_view> CheckPortText(std::u16string_view text, std::u16string_view blankText);

class PortsWindow : public QWidget {
 public:
  explicit PortsWindow(SettingsServices& services, QWidget* parent = nullptr);

  // FillHostControls: TCPPort and UDPPort of `table`, which the window keeps
  // for its next apply.
  void Fill(const HostSettingsTable& table);
  // GetCurrenthostsettings; fills on success, the request-failed handler on failure.
  bool Fetch();
  // Read-only, and one more fetch that reports nothing when it fails.
  void ReloadHostSettings();
  void SetReadOnly();
  // The "&Communication Ports" command: read-only, shown, no request.
  void Open();
  // Every fetched host record (the shell keeps the last one).
  std::function<void(const HostSettingsTable&)> onFetched;

  void OnChange();
  void OnSet();
  void OnCancel();
  void OnOk();
  void OnCommand(int command);

  struct Controls {
    QLineEdit *tcp, *udp;
    QPushButton *ok, *change, *set, *cancel;
  };
  const Controls& controls() const { return c_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool FetchInto();

  SettingsServices& services_;
  Controls c_{};
  HostSettingsTable host_;
  std::u16string heldTcp_, heldUdp_;
};

}  // namespace zlv::console
