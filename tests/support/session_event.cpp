/*
 * Turns an event's payload text into the number and text that the encoder takes separately,
 * choosing the split by the event's kind.
 */
#include "support/session_event.h"

#include <stdexcept>

#include "common/event_datagram.h"

namespace testing_support {

std::string SessionEvent(int kind, const platform::LocalTime& stamp, std::string_view payload) {
  if (kind == zlv::LinkEvent::ProxyReport) {
    constexpr std::string_view kFlag = "Flag:";
    // The last marker counts: "aFlag:bFlag:2" gives the text "aFlag:b" and the number 2.
    const std::size_t flag = payload.rfind(kFlag);
    if (flag == std::string_view::npos) throw std::invalid_argument("a proxy report ends with Flag:<n>");
    return zlv::BuildEventDatagram(kind, std::stoi(std::string(payload.substr(flag + kFlag.size()))), stamp,
                                   payload.substr(0, flag));
  }
  if (zlv::EventCarriesText(kind)) return zlv::BuildEventDatagram(kind, 0, stamp, payload);
  // std::stoi throws when no number leads the text, but ignores what trails one.
  return zlv::BuildEventDatagram(kind, std::stoi(std::string(payload)), stamp, "");
}

}  // namespace testing_support
