// The scheduler and power-scheme pulls from the enterprise console: a form
// post whose reply carries the settings documents between markers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/proxy_settings.h"

namespace zlv {

// The longest document a pull hands on, in UTF-16 units (the caller's
// buffers hold 10,000 units with the terminator).
inline constexpr std::size_t kPulledDocumentUnits = 9'999;

// The scheduler document of a reply: the text after the first
// "kzorScheduler#" up to the reply's final "|"; none without the marker or
// when the last character is not "|".
std::optional<std::u16string> SchedulerDocumentOfReply(std::u16string_view reply);

struct PulledScheme {
  std::u16string scheme;
  std::u16string policy;
};
// The scheme document (between the first "kzorScheme:" and the first
// "|kzorPolicy:") and the policy document (after it, up to the final "|");
// none without both markers or a final "|".
std::optional<PulledScheme> SchemeDocumentsOfReply(std::u16string_view reply);

// 1 and the document in `document` when the console (ConsoleHostEnable
// "Yes") answered with scheduler settings; else 0.
int SendEventToGetSchedulerDetails(const ProxySettings& proxy, std::u16string& document);

// 1 and the two documents when the console answered with the scheme
// `schemeName` and its policy; else 0.
int SendEventToGetPowerSchemeDetails(std::u16string_view schemeName, const ProxySettings& proxy,
                                     PulledScheme& documents);

}  // namespace zlv
