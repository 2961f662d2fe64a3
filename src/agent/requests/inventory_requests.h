// The console's request for the inventory of installed applications: the
// parsed request and the request text in, the reply text (never empty) out.
#pragma once

#include <functional>

#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

// Scans the Uninstall key, hands the scan and the stored inventory (none with
// `type` "Refresh", any case) to the upload and stores the result: the stored
// inventory when it has rows, else the scan. Answers the plain success (the
// inventory is never sent to the requester), or "Please try after some time."
// when the key cannot be opened (then nothing else is done). A success is
// handed to `answerFirst` (when given) before the upload and the save.
std::u16string ServeInstalledApplications(const ConsoleRequest& request, std::u16string_view requestXml,
                                          const std::function<void(std::u16string_view reply)>& answerFirst);

}  // namespace zlv
