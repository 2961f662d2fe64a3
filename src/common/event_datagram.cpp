/*
 * Encodes one session event as a header of kind, length and stamp followed by its payload; the
 * kind alone decides how payload and length are formed.
 */
#include "common/event_datagram.h"

#include "platform/text.h"

namespace zlv {

bool EventCarriesText(int kind) {
  return kind == LinkEvent::LoginUser || kind == LinkEvent::ActivityReportTransfer ||
         kind == LinkEvent::Interrupt || kind == LinkEvent::RemoteDesktop || kind == LinkEvent::ProxyReport;
}

std::string BuildEventDatagram(int kind, int number, const platform::LocalTime& stamp, std::string_view text) {
  const std::string time = platform::FormatC("%04d%02d%02d%02d%02d%02d", stamp.year, stamp.month, stamp.day,
                                             stamp.hour, stamp.minute, stamp.second);
  // The extra 1 matches a text counted with its terminator: "anna" gives "0005".
  const std::string textLength = platform::FormatC("%04d", static_cast<int>(text.size() + 1));
  std::string length;
  std::string payload;
  // This case must come before the EventCarriesText test, which is also true for the proxy report
  // and would drop the flag. Text "proxy:80" with number 1 gives payload "proxy:80Flag:1" and
  // length "0009".
  if (kind == LinkEvent::ProxyReport) {
    payload = std::string(text) + "Flag:" + std::to_string(number);
    length = textLength;
  } else if (EventCarriesText(kind)) {
    payload = std::string(text);
    length = textLength;
  } else if (kind == LinkEvent::ActivityReport) {
    payload = "0";
    length = "0001";
  } else {
    payload = std::to_string(number);
    length = "0004";
  }
  return platform::FormatC("%04d", kind) + length + time + payload;
}

}  // namespace zlv
