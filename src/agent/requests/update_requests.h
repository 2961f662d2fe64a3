// The two requests whose `details` no settings file keeps: CheckForUpdates
// (the update request) and UpdateLocation (the machine's location). Their
// readers copy the texts of `details`, by position, into the request record
// itself and make no reply.
//
//   update:   0 -> operation (product name)   1 -> Parameter (product version)
//             2 -> Parameter2 (product id)    3 -> AgentID (patch id)
//   location: 0 -> Parameter
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

// The registry value of the product key that holds the location.
inline constexpr std::string_view kLocationValue = "Location";

// Fill the fields of `request` from the `details` of `requestText`; texts
// longer than a field are cut. A text that does not parse ("failed to load
// UpdateXml" / "failed to load LocationXml") or a failed step leaves the
// fields as the caller left them; "#37\tCode:catch" on an exception.
void xmlUpdateparsesettings(std::u16string_view requestText, ConsoleRequest& request);
void xmlLocationparse(std::u16string_view requestText, ConsoleRequest& request);

// The record the update request goes on with: the request's MessageId, and
// the four texts of `details` (empty when the request has none, so that the
// agent's own product values are sent).
ConsoleRequest UpdateRequestRecord(const ConsoleRequest& request, std::u16string_view requestXml);

// Stores the first child of `details` as the product key's string value
// "Location" and answers the plain success. No reply at all (none) when the
// text has fewer than two characters, the key cannot be opened for writing
// or the value cannot be written.
std::optional<std::u16string> HandleUpdateLocation(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
