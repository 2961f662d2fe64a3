// The diagnostic program's one question to the agent: the agent's system
// details (GetSystemDetails) over the console request protocol, read into
// the report's system information table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostic/diag_info_table.h"
#include "platform/clock.h"

namespace zlv::diagnostic {

// ---------------------------------------------------------------------------
// Constants

// An agent that has not sent the next part of its reply within this time is
// taken as not working; the report then goes on with local data.
inline constexpr std::chrono::seconds kAgentReplyTimeout{60};
// The largest reply frame accepted. The agent's details with all of its ten
// adapter and ten disk slots filled to their widths stay well below this.
inline constexpr std::size_t kMaxAgentReplyBytes = 256 * 1024;

// ---------------------------------------------------------------------------
// Functions

// The request's XML text: `operation` with a new MessageId and `agentId`.
// Empty when the document cannot be built.
std::u16string BuildAgentRequest(std::u16string_view operation, std::u16string_view agentId);

// One GetSystemDetails exchange with the agent on 127.0.0.1:`port`. True with
// the reply's XML text in `reply` when a whole frame arrived; false when the
// connection fails or its server end is not the agent's user's (nothing is
// sent then, and a line naming the owner is printed), the send or a receive
// fails, a receive waits longer than
// kAgentReplyTimeout on `clock`, or the frame's stated length is not 18 to
// kMaxAgentReplyBytes.
bool QueryAgent(std::u16string& reply, int port, std::u16string_view agentId, platform::Clock& clock);

// Reads the children of CPUInfo, OSInfo, NetworkInfo and PowerCapabilities
// (at most kDiagRows each, by position) into the table's groups and sets
// AgentDataUsed. A reply that does not parse, or that holds none of the four
// groups (a failure reply), leaves the table unchanged.
void ReadAgentSystemDetails(std::u16string_view reply, DiagInfoTable& table);

}  // namespace zlv::diagnostic
