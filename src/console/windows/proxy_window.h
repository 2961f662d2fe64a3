// The Proxy Connection Settings window: the proxy through which the agent
// reaches the outside, with its credentials. Read-only with "OK" and
// "Change"; "Change" opens the inputs the check boxes allow.
//
// The received password never reaches the screen: a saved one shows as a
// mark of 34 asterisks. Focus on the field clears the mark (typed text would
// otherwise join it), leaving the field without typing puts it back, and only
// a typed password is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/client/request_builders.h"
#include "console/windows/settings_services.h"

class QCheckBox;
class QLineEdit;
class QTextEdit;
class QPushButton;

namespace zlv::console {

inline constexpr int kProxyHelpCommand = 4050;
inline constexpr int kProxyRefreshCommand = 4051;
inline constexpr std::u16string_view kSavedPasswordMark = u"**********************************";
inline constexpr std::u16string_view kProxyHint =
    u"Check ' Connect Via Proxy Server ', if you use proxy for connection . To change settings click on the ' change "
    u"' button below";

// What "Set" sees of the window, and the first check that fails.
struct ProxyInputs {
  bool useProxy = false;
  std::u16string server;
  std::u16string port;
  bool useAuthentication = false;
  std::u16string userName;
};
enum class ProxyField { kServer, kPort, kUserName };
struct ProxyCheckFailure {
  std::u16string_view text;
  std::u16string_view caption;
  ProxyField field;
};
// None when the inputs may be sent.
std::optional<ProxyCheckFailure> CheckProxyInputs(const ProxyInputs& inputs);

class ProxyWindow : public QWidget {
 public:
  explicit ProxyWindow(SettingsServices& services, QWidget* parent = nullptr);

  // FillProxyControls: the values of `table`; changes no enabled state.
  void Fill(const ProxySettingsTable& table);
  // GetCurrentProxySettings; fills on success, the request-failed handler on failure.
  bool Fetch();
  // The "P&roxy Connection" command: fetch (a failure shows the window as it
  // was), the hint line, read-only, shown.
  void Open();
  void SetReadOnly();
  // The state after a failed request: read-only and no values kept.
  void Rest();
  void ReloadProxySettings();
  ProxyForm Form() const;
  // The agent's values the window shows.
  std::function<void(const ProxySettingsTable&)> onFetched;

  void OnChange();
  void OnSet();
  void OnCancel();
  void OnOk();
  void OnCommand(int command);

  bool passwordFocus() const { return passwordFocus_; }
  bool passwordEdited() const { return passwordEdited_; }

  struct Controls {
    QTextEdit* hint;
    QCheckBox *useProxy, *useAuthentication, *savePassword;
    QLineEdit *server, *port, *userName, *password;
    QPushButton *ok, *change, *set, *cancel;
  };
  const Controls& controls() const { return c_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void EnableInputs(bool enabled);
  void OnUseProxyClicked(bool checked);
  void OnUseAuthenticationClicked(bool checked);
  void OnSavePasswordClicked(bool checked);
  QLineEdit* FieldOf(ProxyField field) const;

  SettingsServices& services_;
  Controls c_{};
  bool passwordFocus_ = false;
  bool passwordEdited_ = false;
  bool markCleared_ = false;  // the focus took the mark away; leaving without typing restores it
};

}  // namespace zlv::console
