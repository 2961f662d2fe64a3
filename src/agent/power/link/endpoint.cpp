// The endpoint: the endpoint thread (IdletimeTracking) that makes the link
// on its socket and runs it, the actors that take the waiting events and
// act on them, and the link's end. The reading is the router's
// (LinkRouter, router.h), the actions actions.cpp's.

#include "agent/power/link/session_link.h"

#include <array>
#include <mutex>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/time_checker.h"
#include "agent/power/console_control_events.h"
#include "common/agent_end.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "platform/console_control.h"
#include "platform/loopback_owners.h"
#include "platform/user_session.h"

namespace zlv {

// The link's records and plain helpers (link_records.h).
using namespace link_records;

std::optional<PendingLinkEvent> SessionLink::Take(LinkQueue queue) { return queues_.Take(queue); }

// ---------------------------------------------------------------------------
// The endpoint thread

namespace {

// The host's socket for the link (the endpoint's; a test hands its own to the object).
std::unique_ptr<platform::UdpTransport> HostTransport() { return platform::CreateUdpTransport(AgentClock()); }

// Logs a failure of the socket's set-up once per error code, then waits
// the retry pause; true when the agent stops meanwhile.
bool RetryAfter(const char* line, long code, long& lastCode) {
  if (code != lastCode) LogError(line, static_cast<int>(code));
  lastCode = code;
  return Events().StopEvent.Wait(kLinkSocketRetryPause);
}

}  // namespace

// ---------------------------------------------------------------------------
// The actors and the link's end

void SessionLink::EndExchanges() {
  bound_ = false;
  exchanges_.Close();
}

void SessionLink::Close() {
  EndExchanges();  // nothing starts on a closing link
  paths_.Forget();  // the socket closes them with itself
  if (const long code = socket_->Shutdown(); code != platform::kErrorSuccess)
    LogError("ErrorN0:34\tCode:%d", static_cast<int>(code));
  if (const long code = socket_->Close(); code != platform::kErrorSuccess)
    LogError("ErrorNo:75\tCode:%d", static_cast<int>(code));
}

// An actor: acts on the events of its queue one at a time. One second
// before each pass, and one between taking an event and acting on it: an
// actor acts on at most one datagram every two seconds, which the session
// programs' ten-second acknowledgement wait allows for (they are answered
// at once by the reader).
void SessionLink::RunActor(LinkQueue queue) {
  platform::Clock& clock = AgentClock();
  for (;;) {
    clock.Sleep(kEndpointPassPause);
    if (!queues_.Wait(queue)) return;
    clock.Sleep(kEndpointActPause);
    // Taken after the pause: a newer heartbeat of the same sender that came meanwhile replaced it.
    if (const std::optional<PendingLinkEvent> pending = Take(queue)) Act(*pending);
  }
}

void SessionLink::WithActors(const std::function<void()>& body) {
  queues_.Open();
  std::array<std::thread, 2> actors;
  // The actors are ended and joined however `body` ends: the exchanges
  // under way first (an actor's may wait for an answer that nobody reads
  // any more), then the actors themselves.
  struct Join {
    SessionLink& link;
    std::array<std::thread, 2>& actors;
    ~Join() {
      link.EndExchanges();
      link.queues_.Close();
      for (std::thread& actor : actors)
        if (actor.joinable()) actor.join();
    }
  } join{*this, actors};
  for (const LinkQueue queue : {LinkQueue::kConsoleUser, LinkQueue::kOtherUsers})
    actors[IndexOf(queue)] = std::thread([this, queue] {
      // An actor's commands ask who holds their program's port: its
      // netlink socket opens with it.
      platform::PrepareOwnerLookups();
      Guarded("#8\tCode:%s", [this, queue] { RunActor(queue); });
    });
  body();
}

namespace {

void RunEndpoint() {
  PowerControlState& power = ThePowerControlState();
  power.Users.ClearEntries();
  power.IdleState = kIdleStateUserActive;
  power.ShutdownState = kShutdownArmed;
  LogInfo("InfoS:IdleTrack");
  SetLastIdleDecision({});
  platform::ManualResetEvent& stop = Events().StopEvent;

  // A new link on a new socket: it keeps nothing of the last one's, whose
  // programs the users table has just forgotten.
  const std::shared_ptr<platform::UdpTransport> socket = HostTransport();
  const auto session = std::make_shared<SessionLink>(socket);
  SetCurrentLink(session);
  long lastCode = 0;
  for (;;) {
    const long code = socket->Create();
    if (code == platform::kErrorSuccess) break;
    if (RetryAfter("ErrorNo:70\tCode:%d", code, lastCode)) {
      LogInfo("InfoSs:IdleTrack");
      return;
    }
  }
  const platform::WideField<10> portText = LiveHostsettings().Read([](const Hostsettings& h) { return h.UDPPort; });
  // A text shorter than 2 characters is no port without a word; any other
  // that is not a port (1-65535) has its error line first, and is never
  // wrapped into another port.
  const std::optional<std::uint16_t> port =
      portText.size() < 2 ? std::nullopt : ReadHostPort("UDPPort", portText.view());
  if (!port) {
    session->Close();
    LogError("Info:%s", "INVALID PORT");
    LogInfo("InfoSs:IdleTrack");
    return;
  }
  const platform::Endpoint local{platform::kLoopbackAddress, *port};
  lastCode = 0;
  for (;;) {
    const long code = socket->Bind(local);
    if (code == platform::kErrorSuccess) break;
    // Whose socket holds the port (another user's, bound in the agent's
    // place, or a second agent's): named once, beside the failure's line.
    if (code != lastCode) LogPortHolder(PortHold::kDatagram, *port, platform::Utf16ToUtf8(portText.view()));
    if (RetryAfter("ErrorNo:71\tCode:%d", code, lastCode)) {
      session->Close();
      LogInfo("InfoSs:IdleTrack");
      return;
    }
  }
  // The handler answers false (not handled), so that the next handler runs too.
  const bool installed = platform::InstallConsoleControlHandler([](platform::ConsoleControlEvent event) {
    return ControlExternalevents(static_cast<int>(event)) != 0;
  });
  if (!installed) LogError("Error:666");
  // The machine's console events (a log-off, a shutdown) reach the handler
  // chain from the session's event file, as they reach the companion. The
  // agent ends by its own stop, never by the default end of an unhandled
  // event, so the watch is told the chain took it. The watch lives until the
  // process ends (a later endpoint's start replaces it): stopping it would
  // join its thread, and the agent's stop gives its workers only moments.
  if (installed) {
    platform::SetConsoleCtrlHandler([](int event) {
      platform::RaiseConsoleControlEvent(static_cast<platform::ConsoleControlEvent>(event));
      return true;
    });
  }
  session->SetBound(true);

  session->WithActors([&] { session->Read(stop); });
  session->Close();
  LogInfo("InfoSs:IdleTrack");
}

}  // namespace

void IdletimeTracking() { Guarded("#8\tCode:%s", [] { RunEndpoint(); }); }

}  // namespace zlv
