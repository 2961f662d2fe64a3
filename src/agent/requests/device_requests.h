// The console's requests on the device control settings. Each takes the
// parsed request and the request text (whose `details` the readers take) and
// returns the reply text, never empty.
#pragma once

#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

// Marks absent devices in the live settings (the file is not rewritten), then
// answers them.
std::u16string HandleGetCurrentDeviceSettings(const ConsoleRequest& request, std::u16string_view requestXml);

// Reads `details` over the live settings, writes the file and hands the
// change to the event dispatch thread (kDeviceSettingsChanged). A request that does not parse answers "Query Message Mismatch" and
// the live settings are read back from the file.
std::u16string HandleApplyDeviceSettings(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
