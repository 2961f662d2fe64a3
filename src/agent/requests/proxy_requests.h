// The agent's proxy settings: the live record the HTTP posts read, its
// start-up step, and the console's two requests on it.
//
// The password's road: ApplyProxySettings brings it in the clear into the
// live record; with SavePassword "YES" it is also sealed into "var12", from
// which the next start restores it. The file and every reply carry an empty
// `Password`; a password found in the file at start is taken out of it.
#pragma once

#include <string>
#include <string_view>

#include "common/live_record.h"
#include "common/proxy_settings.h"
#include "agent/settings/proxy_record.h"
#include "common/reply_envelope.h"

namespace zlv {

// Start-up: clears the record and reads conf\ProxyConfig.xml. Then, with
// SavePassword "YES": an empty password is restored from "var12" (it stays
// empty when nothing is stored); a password found in the file is sealed into
// "var12". A password found in the file is always kept in memory and the file
// rewritten without it.
void LoadProxySettings();

// The data reply of the live record, `Password` empty.
std::u16string HandleGetCurrentProxySettings(const ConsoleRequest& request, std::u16string_view requestXml);
// Reads `details` over the live record (fewer children keep the trailing
// fields). An empty `Password` with SavePassword "YES" keeps the password the
// agent holds: the console sends none when the user did not type it again.
// Then "var12" follows SavePassword (EncryptCredString) and the file is
// written. A request that does not parse answers "Query Message Mismatch" and
// changes nothing.
std::u16string HandleApplyProxySettings(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
