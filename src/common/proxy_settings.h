// The proxy settings: whether the HTTP posts of the suite go through a proxy
// server, and with which user. File conf\ProxyConfig.xml, read by position by
// the agent and by the service (its uninstall notice), so its element order
// is binding:
//
//   UseProxy, ProxyServer, ProxyPort, UseAuthentication, UserName, Password,
//   SavePassword
//
// The same seven elements are the `details` of ApplyProxySettings and of the
// GetCurrentProxySettings reply. The password is never written: the writer
// leaves `Password` empty in the file and in every reply. A password the
// agent keeps across restarts lives sealed in the registry value "var12".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// The place of `Password` among the seven children: a reader takes the
// password from whatever element stands there.
inline constexpr std::size_t kProxyPasswordPosition = 5;

// Widths count UTF-16 units with the terminator.
struct ProxySettings {
  platform::WideField<5> UseProxy;           // "YES" (any case): posts go through ProxyServer:ProxyPort
  platform::WideField<256> ProxyServer;
  platform::WideField<110> ProxyPort;
  platform::WideField<5> UseAuthentication;  // kept and reported; nothing consults it
  platform::WideField<256> UserName;
  platform::WideField<512> Password;         // in the clear, in memory only
  platform::WideField<5> SavePassword;       // "YES" (any case): kept sealed in "var12"
};

extern const SettingsFileLayout kProxySettingsFile;

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\ProxyConfig.xml. Fills `record` by position (each text replaces its
// field whole, cut at the field's width) and leaves a status reply in
// `reply`: success, or "Query Message Mismatch" ("failed to load ProxyXml")
// when the text or file does not parse; none after a failed step or an
// exception ("#36\tCode:catch").
ReadOutcome xmlparseCred(std::u16string_view requestText, ProxySettings& record, int mode, std::u16string& reply,
                         const ConsoleRequest& request);

// Mode 0 saves conf\ProxyConfig.xml, any other mode writes the data reply
// into `output`; `Password` is written empty in both. True when a file was
// saved or a reply made.
bool CreateProxyXml(std::u16string& output, const ProxySettings& record, int mode, const ConsoleRequest& request);

}  // namespace zlv
