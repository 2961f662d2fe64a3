// The console's requests on the snooze settings and the wake-up targets. Each
// takes the parsed request and the request text (whose `details` the readers
// take) and returns the reply text, never empty.
#pragma once

#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

std::u16string HandleGetSnoozeSettings(const ConsoleRequest& request, std::u16string_view requestXml);

// Stores `details` when both switches then hold at least two characters. A
// shorter switch is refused with "XML is not full filled", a request that
// does not parse with "Query Message Mismatch"; either way the live settings
// are read back from the file.
std::u16string HandleApplySnoozeSettings(const ConsoleRequest& request, std::u16string_view requestXml);

// Takes the targets and hands them to the sender; "ErrorN0W:10\tCode:%d" when
// it cannot be started.
std::u16string HandleWakeUPNodes(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
