// The console's side of one exchange with the agent: one TCP connection to
// the agent's port on 127.0.0.1, one framed request, one framed reply, then
// the connection is closed. Each kind of reply has its channel: how large a
// reply it takes and how long it waits for it. Also the lookup of the agent's
// port in conf\hconfig.xml.
//
// An exchange returns its reply by value and keeps nothing, so exchanges on
// any threads never share a buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// The host every exchange talks to, and how much of a host text is used.
inline constexpr std::string_view kAgentHost = "127.0.0.1";
inline constexpr std::size_t kHostTextUnits = 15;

// Messages that single channels show (the console's link shows them, see
// notice_link.h; the transport shows nothing itself).
inline constexpr std::u16string_view kStartupFailedText = u"WAS StartUp Failed";
inline constexpr std::u16string_view kConnectClosedCaption = u"Connection Closed !";
inline constexpr std::u16string_view kServiceNotStartedText =
    u"Please check if Zelvane Service is started ?\nStart Zelvane Service and Try again !";
inline constexpr std::u16string_view kServiceNotRunningText =
    u"Connection Closed : Please check if Zelvane Service is running.";
inline constexpr std::u16string_view kFrameFailedText = u"Exception catch from---SocketSehedulerSet";
inline constexpr std::u16string_view kFrameFailedCaption = u"Error";

// ---------------------------------------------------------------------------
// Records

// When a channel shows one of the messages above.
enum class ChannelNotice {
  kNone,
  kStartupFailed,       // "WAS StartUp Failed" when the sockets library cannot start
  kConnectFailed,       // "Connection Closed !" box of a failed connect
  kClosedWithoutReply,  // "Connection Closed !" box of a close before any byte
  kFrameFailed,         // "Exception catch from---SocketSehedulerSet" when the frame cannot be made
};

// One kind of exchange.
struct AgentChannel {
  std::string_view member;    // the name the console's code calls it by
  std::size_t replyUnits;     // the largest reply text it takes, with its NUL, in UTF-16 units
  std::chrono::seconds wait;  // the whole reply must be in within this time of the send
  ChannelNotice notice = ChannelNotice::kNone;
};

// A channel's reply capacity as the largest frame it reads: the 16 bytes of
// length, then the text and its NUL.
constexpr std::size_t MaxReplyFrameBytes(const AgentChannel& channel) { return 16 + 2 * channel.replyUnits; }

// The channels. Each capacity is the largest reply the agent writes for the
// channel's operations (every text field full), and never less than the
// channel's reply buffer; the events reply, which the agent bounds only by its
// frame, gets room for a long day's events file. A reply above its channel's
// capacity ends the exchange with kTooLarge, without reading it.
namespace channels {
extern const AgentChannel SendGetSystemStatus;
extern const AgentChannel SendGetSystemDetails;
extern const AgentChannel SendGetBatteryInfo;
extern const AgentChannel SendGetCurrentHostSettings;
extern const AgentChannel SendGetPowerConsumptionData;
extern const AgentChannel SendGetPolicies;
extern const AgentChannel SendGetCurrentProxySettings;
extern const AgentChannel SendGetPowerSchemes;
extern const AgentChannel SendGetCurrentPowerSettings;
extern const AgentChannel SendGetSnoozeSettings;
extern const AgentChannel SendGetCurrentDeviceSettings;
extern const AgentChannel SendGetCurrentSchedulerSettings;
extern const AgentChannel SendGetPatchDetails;
extern const AgentChannel SendGetSavingsTillDate;
extern const AgentChannel SendCheckForUpdates;
extern const AgentChannel SendGetEvents;
extern const AgentChannel SendQueryPolicy;
extern const AgentChannel SendQueryPowerScheme;
extern const AgentChannel SendPauseStatus;
// Every status reply: apply, set, create, delete, pause, resume, the power
// actions and the answers of the confirmation round trip.
extern const AgentChannel SendPause;
extern const AgentChannel SendPowerAction;
extern const AgentChannel SendApplyPowerScheme;
extern const AgentChannel SendApplyPowerSettings;
extern const AgentChannel SendCreateScheme;
extern const AgentChannel SendDeleteRequest;
extern const AgentChannel SendPolicySettings;
extern const AgentChannel SendApplyHostSettings;
extern const AgentChannel SendApplyPowerConsumptionData;
extern const AgentChannel SendApplyProxySettings;
extern const AgentChannel SendApplySnoozeSettings;
extern const AgentChannel SendApplyDeviceSettings;
extern const AgentChannel SendApplySchedulerSettings;
}  // namespace channels
// All of them, for tests and tables.
std::span<const AgentChannel* const> AllChannels();

// How an exchange ended.
enum class ExchangeStatus {
  kSuccess,
  kNoRequest,      // the request was empty (a failed build): nothing was sent
  kStartupFailed,  // the sockets library did not start
  kConnectFailed,  // no agent at the port (or port 0, or a host that is no address, or a socket
                   // at the port that is not the agent's user's: see common/agent_end.h)
  kNoFrame,        // the request's frame could not be made (memory, or a text too long to frame)
  kSendFailed,     // the request did not go out whole
  kTimedOut,       // the whole reply was not in within the channel's wait
  kClosed,         // the agent closed the connection before a single byte
  kCutShort,       // the connection closed or failed in the middle of the reply
  kBadFrame,       // the reply's length is not 8 digits, odd, or below 18
  kTooLarge,       // the reply states more than the channel holds; nothing was read past it
  kCancelled,      // the caller's wake-up descriptor became readable
};

struct ExchangeResult {
  ExchangeStatus status = ExchangeStatus::kConnectFailed;
  std::u16string reply;  // the reply's XML text, without frame; empty unless kSuccess
  bool ok() const { return status == ExchangeStatus::kSuccess; }
};

// True for the failures that mean the agent cannot be reached or did not
// answer: the windows' connection-lost path. A reply too large for its channel
// is not one of them: the agent is there and answered.
bool IsConnectionLost(ExchangeStatus status);

// Where the agent listens.
struct AgentAddress {
  std::string host = std::string(kAgentHost);
  std::uint16_t port = 0;  // 0 while no port is known: every exchange fails at the connect
};

// What a caller may change about one exchange.
struct ExchangeOptions {
  // The clock the wait runs on (the process's clock when none).
  platform::Clock* clock = nullptr;
  // Replaces the channel's wait (tests, and callers that need a shorter one).
  std::chrono::milliseconds wait{0};
  // A descriptor (an event's PollFd) that ends the wait when readable: a
  // window that closes, a worker told to stop. -1 for none.
  int wakeFd = -1;
};

// ---------------------------------------------------------------------------
// Functions

// One exchange on `channel`: frames `request` (which must not be empty),
// sends it, and reads one reply frame within the channel's wait. Never throws.
ExchangeResult SendAgentRequest(const AgentChannel& channel, std::u16string_view request, const AgentAddress& agent,
                                const ExchangeOptions& options = {});

}  // namespace zlv::console
