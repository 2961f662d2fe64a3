#include "agent/base/agent_frame.h"

#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "platform/net.h"
#include "platform/pipe.h"

namespace zlv {
namespace {

// Held by the stop from taking the listening socket to the end of its
// shutdown, and by the listener while it takes the socket back.
std::mutex& ListeningSocketHandOver() {
  static std::mutex handOver;
  return handOver;
}

}  // namespace

platform::OsVersionInfo ClearedOsVersion() {
  platform::OsVersionInfo version;
  version.majorVersion = 0;
  version.minorVersion = 0;
  version.buildNumber = 0;
  version.platformId = 0;
  version.csdVersion.clear();
  version.servicePackMajor = 0;
  version.servicePackMinor = 0;
  version.suiteMask = 0;
  version.productType = 0;
  return version;
}

FrameState& TheFrameState() {
  static FrameState state;
  return state;
}

void ResetFrameState() {
  FrameState& s = TheFrameState();
  s.DebugFlag = 0;
  s.TraceFlag = 0;
  // A restart in a test: the previous run's pipe end is closed first.
  platform::ClosePipeServer(kServicePipeName, s.ServicePipe.exchange(-1));
  s.ListeningSocket = -1;
  for (auto& created : s.EventCreated) created = false;
  s.StopRequested = false;
  s.EventsReady = false;
  s.StopBegunAt.Clear();
  s.SchedulerThreadStarted = 0;
  s.OsVersion = ClearedOsVersion();
  s.Windows2000Mode = 0;
  s.BatteriesPresent = 0;
  s.LastLocalIP.Clear();
  s.TotalsLoaded = false;
}

std::uint64_t MarkStopBegun() {
  const std::uint64_t now = AgentClock().TickCount64();
  return TheFrameState().StopBegunAt.Update([now](std::optional<std::uint64_t>& at) {
    if (!at) at = now;
    return *at;
  });
}

int ShutDownListeningSocket() {
  std::lock_guard lock(ListeningSocketHandOver());
  const int socket = TheFrameState().ListeningSocket.exchange(-1);
  return socket >= 0 ? platform::ShutdownListener(socket) : 0;
}

bool TakeBackListeningSocket(int fd) {
  std::lock_guard lock(ListeningSocketHandOver());
  return TheFrameState().ListeningSocket.compare_exchange_strong(fd, -1);
}

void SaveTotalsIfLoaded() {
  if (TheFrameState().TotalsLoaded) SavePersistedTotals();
}

}  // namespace zlv
