// The event datagrams a session program sends, for tests that state an
// event by its payload as it reads on the wire. They are made by the
// companion's encoder (common/event_datagram.h), so the agent is tested
// against the bytes the companion sends.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace testing_support {

// The datagram's text, without its NUL. `payload` is the text of a text
// kind (a proxy report's is the server, "Flag:" and the flag) or the decimal
// number of the others. Throws std::invalid_argument on a payload the
// companion cannot send (a number kind's text, a proxy report without "Flag:").
std::string SessionEvent(int kind, const platform::LocalTime& stamp, std::string_view payload);

}  // namespace testing_support
