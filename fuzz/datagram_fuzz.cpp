// A datagram of the session link as it arrives from any local socket: parsed
// in full as an event (the agent's reading) and judged for freshness against
// a fixed moment, and read as a command and as a number (the companion's).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/power/link_wire.h"
#include "common/command_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  platform::LocalTime now{};
  now.year = 2026;
  now.month = 3;
  now.day = 2;
  now.hour = 8;
  zlv::ParsedEvent event;
  (void)zlv::UdpRecicvedataParsing(event, datagram, now);
  (void)zlv::ParseCommandDatagram(datagram);
  (void)zlv::NumberOfDatagram(datagram);
  return 0;
}
