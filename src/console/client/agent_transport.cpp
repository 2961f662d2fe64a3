#include "console/client/agent_transport.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <vector>

#include "common/agent_end.h"
#include "common/request_frame.h"
#include "common/xmlutils.h"
#include "platform/net.h"

namespace zlv::console {
namespace {

using std::chrono::seconds;

// Waits of the channels: the status and pause-state polls are quick, the
// battery a little longer, the update check asks the maker's server first.
constexpr seconds kQuickWait{10};
constexpr seconds kBatteryWait{20};
constexpr seconds kNormalWait{60};
constexpr seconds kUpdateWait{120};

// The capacity rule, the same for every channel: the largest reply the agent
// writes for the channel's operations, every text field full of characters
// that XML escapes and every number as wide as it gets, rounded up to the next
// thousand units; never less than the channel's reply buffer. The channel
// capacity test runs the agent's own writers to hold the table to it.
//
// Every reply may be a status reply (a failure answers any operation), and
// the largest of those, a reason field full of escaped characters, takes
// 1,461 units: every channel takes at least the 1,536 of the status buffer.
constexpr std::size_t kStatusReplyUnits = 1'536;
// Thirty names of 99 characters.
constexpr std::size_t kNameListReplyUnits = 16'000;

// A day's events reply has no bound of the agent's own but its frame: one line
// a minute and the events between make a few hundred thousand units on a busy
// day; four million units (8 MB) leave room for ten times that.
constexpr std::size_t kEventsReplyUnits = 4'000'000;

// One receive takes at most this much; a longer reply is read in pieces.
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;

// Closes the sockets library's start when the exchange ends, whatever way.
class SocketsScope {
 public:
  SocketsScope() : started_(platform::SocketsStartup() == 0) {}
  ~SocketsScope() {
    if (started_) platform::SocketsCleanup();
  }
  SocketsScope(const SocketsScope&) = delete;
  SocketsScope& operator=(const SocketsScope&) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

ExchangeResult Fail(ExchangeStatus status) { return ExchangeResult{status, {}}; }

// Reads one reply frame of at most the channel's size, all of it within `wait`.
ExchangeResult ReadReply(platform::Socket& socket, const AgentChannel& channel, platform::Clock& clock,
                         std::chrono::milliseconds wait, int wakeFd) {
  FrameReader reader(MaxReplyFrameBytes(channel));
  const std::uint64_t deadline = clock.TickCount64() + static_cast<std::uint64_t>(wait.count());
  std::vector<char> chunk(kReceiveChunkBytes);
  bool anyByte = false;
  const auto lost = [&] { return Fail(anyByte ? ExchangeStatus::kCutShort : ExchangeStatus::kClosed); };
  while (reader.status() == FrameReader::Status::kNeedMore) {
    const std::uint64_t now = clock.TickCount64();
    if (now >= deadline) return Fail(ExchangeStatus::kTimedOut);
    const std::chrono::milliseconds left{deadline - now};
    switch (platform::WaitReadable(socket.fd(), clock, left, wakeFd)) {
      case platform::WaitResult::kReady:
        break;
      case platform::WaitResult::kTimedOut:
        return Fail(ExchangeStatus::kTimedOut);
      case platform::WaitResult::kWoken:
        return Fail(ExchangeStatus::kCancelled);
      case platform::WaitResult::kFailed:
        return lost();
    }
    std::size_t received = 0;
    const std::size_t want = std::min(chunk.size(), reader.Wanted());
    if (platform::Receive(socket, std::span<char>(chunk.data(), want), received) != platform::kErrorSuccess ||
        received == 0)
      return lost();
    anyByte = true;
    reader.Add(std::string_view(chunk.data(), received));
  }
  switch (reader.status()) {
    case FrameReader::Status::kComplete:
      return ExchangeResult{ExchangeStatus::kSuccess, reader.Text()};
    case FrameReader::Status::kTooLarge:
      return Fail(ExchangeStatus::kTooLarge);
    default:
      return Fail(ExchangeStatus::kBadFrame);
  }
}

}  // namespace

namespace channels {
// clang-format off
const AgentChannel SendGetSystemStatus{"SendGetSystemStatus", kStatusReplyUnits, kQuickWait};
const AgentChannel SendGetSystemDetails{"SendGetSystemDetails", 142'000, kNormalWait};
const AgentChannel SendGetBatteryInfo{"SendGetBatteryInfo", 2'000, kBatteryWait, ChannelNotice::kStartupFailed};
const AgentChannel SendGetCurrentHostSettings{"SendGetCurrentHostSettings", 5'000, kNormalWait};
const AgentChannel SendGetPowerConsumptionData{"SendGetPowerConsumptionData", 6'000, kNormalWait};
const AgentChannel SendGetPolicies{"SendGetPolicies", kNameListReplyUnits, kNormalWait};
const AgentChannel SendGetCurrentProxySettings{"SendGetCurrentProxySettings", 4'000, kNormalWait};
const AgentChannel SendGetPowerSchemes{"SendGetPowerSchemes", kNameListReplyUnits, kNormalWait};
const AgentChannel SendGetCurrentPowerSettings{"SendGetCurrentPowerSettings", 2'048, kNormalWait};
const AgentChannel SendGetSnoozeSettings{"SendGetSnoozeSettings", 2'048, kNormalWait};
const AgentChannel SendGetCurrentDeviceSettings{"SendGetCurrentDeviceSettings", 2'000, kNormalWait};
const AgentChannel SendGetCurrentSchedulerSettings{"SendGetCurrentSchedulerSettings", 184'000, kNormalWait};
const AgentChannel SendGetPatchDetails{"SendGetPatchDetails", 22'000, kNormalWait};
const AgentChannel SendGetSavingsTillDate{"SendGetSavingsTillDate", kStatusReplyUnits, kNormalWait, ChannelNotice::kConnectFailed};
const AgentChannel SendCheckForUpdates{"SendCheckForUpdates", kStatusReplyUnits, kUpdateWait};
const AgentChannel SendGetEvents{"SendGetEvents", kEventsReplyUnits, kNormalWait};
const AgentChannel SendQueryPolicy{"SendQueryPolicy", 867'000, kNormalWait};
const AgentChannel SendQueryPowerScheme{"SendQueryPowerScheme", 2'048, kNormalWait};
const AgentChannel SendPauseStatus{"SendPauseStatus", kStatusReplyUnits, kQuickWait, ChannelNotice::kClosedWithoutReply};
const AgentChannel SendPause{"SendPause", kStatusReplyUnits, kNormalWait};
const AgentChannel SendPowerAction{"SendPowerAction", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyPowerScheme{"SendApplyPowerScheme", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyPowerSettings{"SendApplyPowerSettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendCreateScheme{"SendCreateScheme", kStatusReplyUnits, kNormalWait};
const AgentChannel SendDeleteRequest{"SendDeleteRequest", kStatusReplyUnits, kNormalWait};
const AgentChannel SendPolicySettings{"SendPolicySettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyHostSettings{"SendApplyHostSettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyPowerConsumptionData{"SendApplyPowerConsumptionData", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyProxySettings{"SendApplyProxySettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplySnoozeSettings{"SendApplySnoozeSettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplyDeviceSettings{"SendApplyDeviceSettings", kStatusReplyUnits, kNormalWait};
const AgentChannel SendApplySchedulerSettings{"SendApplySchedulerSettings", kStatusReplyUnits, kNormalWait,
                                              ChannelNotice::kFrameFailed};
// clang-format on
}  // namespace channels

std::span<const AgentChannel* const> AllChannels() {
  using namespace channels;
  static const std::array<const AgentChannel*, 32> kAll = {&SendGetSystemStatus,
                                                           &SendGetSystemDetails,
                                                           &SendGetBatteryInfo,
                                                           &SendGetCurrentHostSettings,
                                                           &SendGetPowerConsumptionData,
                                                           &SendGetPolicies,
                                                           &SendGetCurrentProxySettings,
                                                           &SendGetPowerSchemes,
                                                           &SendGetCurrentPowerSettings,
                                                           &SendGetSnoozeSettings,
                                                           &SendGetCurrentDeviceSettings,
                                                           &SendGetCurrentSchedulerSettings,
                                                           &SendGetPatchDetails,
                                                           &SendGetSavingsTillDate,
                                                           &SendCheckForUpdates,
                                                           &SendGetEvents,
                                                           &SendQueryPolicy,
                                                           &SendQueryPowerScheme,
                                                           &SendPauseStatus,
                                                           &SendPause,
                                                           &SendPowerAction,
                                                           &SendApplyPowerScheme,
                                                           &SendApplyPowerSettings,
                                                           &SendCreateScheme,
                                                           &SendDeleteRequest,
                                                           &SendPolicySettings,
                                                           &SendApplyHostSettings,
                                                           &SendApplyPowerConsumptionData,
                                                           &SendApplyProxySettings,
                                                           &SendApplySnoozeSettings,
                                                           &SendApplyDeviceSettings,
                                                           &SendApplySchedulerSettings};
  return kAll;
}

bool IsConnectionLost(ExchangeStatus status) {
  return status != ExchangeStatus::kSuccess && status != ExchangeStatus::kTooLarge &&
         status != ExchangeStatus::kNoRequest;
}

ExchangeResult SendAgentRequest(const AgentChannel& channel, std::u16string_view request, const AgentAddress& agent,
                                const ExchangeOptions& options) {
  try {
    // A failed build leaves its buffer empty; nothing is sent for it.
    if (request.empty()) return Fail(ExchangeStatus::kNoRequest);
    SocketsScope sockets;
    if (!sockets.started()) return Fail(ExchangeStatus::kStartupFailed);

    const std::string host = agent.host.substr(0, kHostTextUnits);
    const auto address = platform::ParseDottedAddress(host);
    if (!address || agent.port == 0) return Fail(ExchangeStatus::kConnectFailed);
    platform::Socket socket;
    if (platform::ConnectTcp({*address, agent.port}, socket) != platform::kErrorSuccess)
      return Fail(ExchangeStatus::kConnectFailed);
    // A socket of another user at the agent's port is no agent: the request
    // (a proxy password, say) never goes to it, and the exchange fails as
    // when nobody listens.
    if (const std::optional<std::string> refused = RefusedAgentEnd(socket, {*address, agent.port})) {
      DebugPrint("%s\n", refused->c_str());
      return Fail(ExchangeStatus::kConnectFailed);
    }
    platform::SetNoDelay(socket);

    std::optional<std::string> frame;
    try {
      frame = EncodeFrame(request);
    } catch (const std::bad_alloc&) {
      frame.reset();
    }
    if (!frame) return Fail(ExchangeStatus::kNoFrame);
    std::size_t sent = 0;
    if (platform::SendAll(socket, *frame, sent) != platform::kErrorSuccess || sent != frame->size())
      return Fail(ExchangeStatus::kSendFailed);

    platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::SystemClock();
    const std::chrono::milliseconds wait =
        options.wait.count() > 0 ? options.wait : std::chrono::duration_cast<std::chrono::milliseconds>(channel.wait);
    ExchangeResult result = ReadReply(socket, channel, clock, wait, options.wakeFd);
    if (result.ok()) platform::ShutdownBoth(socket);
    return result;
  } catch (...) {
    return Fail(ExchangeStatus::kCutShort);
  }
}

}  // namespace zlv::console
