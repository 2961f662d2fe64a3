// The console's requests on the performance monitoring settings. Each takes
// the parsed request and the request text (whose `details` the readers take)
// and returns the reply text, never empty.
#pragma once

#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

std::u16string HandleGetPerfmonSettings(const ConsoleRequest& request, std::u16string_view requestXml);

// Stores `details` over the live settings, writes the file and sets
// PerfmonChangedEvent. A request that does not parse answers "Query Message
// Mismatch" and the live settings are read back from the file.
std::u16string HandleApplyPerfMonSettings(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
