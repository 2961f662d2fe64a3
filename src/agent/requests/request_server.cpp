#include "agent/requests/request_server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/request_parse.h"
#include "agent/base/status_replies.h"
#include "agent/machine/machine_identity.h"
#include "agent/requests/connection_lines.h"
#include "agent/requests/info_requests.h"
#include "agent/requests/operation_table.h"
#include "agent/requests/request_reception.h"
#include "agent/requests/secret_mask.h"
#include "agent/requests/service_pipe.h"
#include "common/agent_end.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "common/request_frame.h"
#include "platform/loopback_owners.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zlv {
namespace {

// A failed bind or listen ends the agent with this code, so that the service
// that started it sees the failure.
constexpr int kListenFailureExitCode = 1;

bool Debugging() { return TheFrameState().DebugFlag != 0; }

// ServerEnabled is 0 while an operation runs and 1 again afterwards, however
// the operation ends.
class BusyScope {
 public:
  BusyScope() {
    TheRequestServer().OperationRunning = true;
    SetServerEnabled(false);
  }
  ~BusyScope() {
    SetServerEnabled(true);
    TheRequestServer().OperationRunning = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// The listening port of a TCPPort text: one shorter than 2 characters is
// none without a word; any other that is not a port (HostPortNumber) has its
// error line.
std::optional<std::uint16_t> PortOf(std::u16string_view text) {
  if (text.size() < 2) return std::nullopt;
  return ReadHostPort("TCPPort", text);
}

void SendStatusFailure(std::u16string_view reason, const ConsoleRequest& request, platform::Socket& socket) {
  ZLVsenddata(FailureReply(reason, request), socket);
}

// The connection as the operations see it, taken from an accepted socket.
// Its local end is the listener's (bound to one address and port), so no
// call asks for it.
RequestConnection Connected(platform::Socket connection, const platform::Endpoint& peer,
                            const platform::Endpoint& local) {
  RequestConnection served;
  served.socket = std::move(connection);
  served.peer = peer;
  served.local = local;
  served.peerText = platform::DottedAddress(peer.address);
  return served;
}

// Runs one received request and closes its connection: the work of the
// thread whose turn is the operations.
void Execute(ReceivedRequest received, platform::Socket& listener) {
  RequestConnection& served = received.connection;
  if (received.user) {
    connectsocket(served, received.text, listener, *received.user);
  } else {
    connectsocket(served, received.text, listener);
  }
  CloseServedConnection(served.socket);
}

// Creates the listening socket, retrying while it cannot be created. False
// when the stop came first.
bool CreateListener(platform::Socket& listener) {
  for (;;) {
    const long error = platform::CreateTcpSocket(listener);
    if (error == platform::kErrorSuccess) return true;
    LogError("Socket creation failed and error code is :%ld", error);
    if (Events().StopEvent.Wait(kSocketRetryPause)) return false;
  }
}

// Binds and listens; a failure ends the process. False when it did.
bool BindListener(platform::Socket& listener, std::uint16_t port, const std::string& portText) {
  platform::SetReuseAddress(listener);
  if (const long error = platform::Bind(listener, {platform::kLoopbackAddress, port});
      error != platform::kErrorSuccess) {
    LogError("Unable to bind this port %s and error code is : %ld", portText.c_str(), error);
    // Whose socket holds the port (another user's, listening in the agent's
    // place, or a second agent): the one line the run writes of it, as the
    // agent ends here.
    LogPortHolder(PortHold::kListening, port, portText);
    platform::ExitProcess(kListenFailureExitCode);
    return false;
  }
  if (const long error = platform::Listen(listener, kListenBacklog); error != platform::kErrorSuccess) {
    LogError("Unable to listen this port %s and error code is : %ld", portText.c_str(), error);
    platform::ExitProcess(kListenFailureExitCode);
    return false;
  }
  // Accepted connections inherit it: replies leave at once.
  platform::SetNoDelay(listener);
  return true;
}

// A wait for a connection that ends sooner than this found one already in
// the backlog (a wait that sleeps is woken later than that).
constexpr std::chrono::microseconds kBacklogWaitTime{10};

// The stop has come, or the orderly stop has taken the listening socket.
bool Stopping(int listenerFd) {
  return Events().StopEvent.IsSet() || TheFrameState().ListeningSocket.load() != listenerFd;
}

// Accepts one connection; the peers the server does not serve are closed at
// once without a reply.
void AcceptOne(platform::Socket& listener, const platform::Endpoint& local, FrameReception& reception,
               RequestQueue& queue) {
  platform::Socket connection;
  platform::Endpoint peer;
  if (const long error = platform::Accept(listener, connection, peer); error != platform::kErrorSuccess) {
    if (Stopping(listener.fd())) return;
    LogError("ErrorN0:32\tCode:%ld", error);
    Events().StopEvent.Wait(kSocketRetryPause);
    return;
  }
  RequestConnection served = Connected(std::move(connection), peer, local);
  if (Debugging()) {
    std::printf("Client connected: %s\n", served.peerText.c_str());
    std::fflush(stdout);
  }
  if (!IsServedPeer(served.peerText)) {
    if (const long error = served.socket.Close(); error != platform::kErrorSuccess)
      LogError("ErrorN0:33\tCode:%ld", error);
    return;
  }
  reception.Add(std::move(served), [&](ReceivedRequest request) { queue.Push(std::move(request)); });
}

// How long the listener may sleep: until the earliest deadline of the
// connections being read (in real time, as the agent clock gives it), else
// until something arrives.
std::optional<std::chrono::milliseconds> ReceptionWait(const FrameReception& reception) {
  const auto deadline = reception.NextDeadline();
  if (!deadline) return std::nullopt;
  platform::Clock& clock = AgentClock();
  const std::uint64_t now = clock.TickCount64();
  const auto left = std::chrono::milliseconds(*deadline > now ? static_cast<std::int64_t>(*deadline - now) : 0);
  const int pollMs = platform::PollTimeoutFor(clock, left);
  if (pollMs < 0) return std::nullopt;
  return std::chrono::milliseconds(pollMs);
}

// What the reception keeps between turns: the descriptors it watches and the
// connections it reads. It passes from thread to thread with the turn.
struct ReceptionState {
  platform::ReadableSet watched;
  FrameReception frames{AgentClock(), watched};
  // The listener is watched while connections are taken; ServerEnabled
  // while a suspend keeps them out (it becomes readable when set again); the
  // queue's room while the operations are behind.
  bool listenerWatched = false;
  bool enabledWatched = false;
  bool roomWatched = false;
  bool stopWatched = false;
  std::vector<int> ready;
  platform::Endpoint local;  // the listener's, and so every connection's own end
  int enabledFd = -1;        // ServerEnabled's descriptor, once needed

  void Watch(int fd, bool want, bool& watching) {
    if (want == watching) return;
    if (want) {
      watching = watched.Add(fd);
    } else {
      watched.Remove(fd);
      watching = false;
    }
  }
};

// The reception's turn: accepts while the server is enabled and the
// operations keep up, reads every accepted connection at once, and queues the
// complete requests. True when this thread took the operations (none ran
// when a request became complete), false at the stop.
bool Receive(platform::Socket& listener, RequestQueue& queue, ReceptionState& r) {
  RequestServerState& state = TheRequestServer();
  const int stopFd = Events().StopEvent.PollFd();
  const int roomFd = queue.RoomFd();
  r.Watch(stopFd, true, r.stopWatched);
  if (r.local.port == 0) platform::LocalEndpoint(listener, r.local);
  for (;;) {
    if (Stopping(listener.fd())) return false;
    const bool admitted = ServerEnabled() || state.OperationRunning.load();
    const bool accepting = admitted && queue.size() < kMaxQueuedRequests;
    // ServerEnabled's descriptor is made only when a suspend first keeps
    // connections out: until then setting and clearing it around every
    // operation costs no call.
    if (!admitted && r.enabledFd < 0) r.enabledFd = state.ServerEnabled.PollFd();
    const int enabledFd = r.enabledFd;
    r.Watch(listener.fd(), accepting, r.listenerWatched);
    r.Watch(enabledFd, !admitted, r.enabledWatched);
    r.Watch(roomFd, admitted && !accepting, r.roomWatched);
    // Connections were waiting in the backlog when this pass began: the
    // other thread is woken to take the reception while this one runs the
    // request it reads, so that a burst of consoles is read on both threads.
    bool backlog = false;
    if (r.frames.size() == 0 && (accepting || !admitted)) {
      // Nothing is being read: wait as a lone listener does, on the socket
      // itself, which the orderly stop's shutdown of it wakes.
      const auto waitStart = std::chrono::steady_clock::now();
      const platform::WaitResult result =
          platform::WaitReadableOrWoken(accepting ? listener.fd() : enabledFd, stopFd);
      r.ready.clear();
      if (result == platform::WaitResult::kReady && accepting) {
        r.ready.push_back(listener.fd());
        // A wait that ends at once found a connection waiting: one that had
        // to be woken takes longer than a call that returns at once.
        backlog = std::chrono::steady_clock::now() - waitStart < kBacklogWaitTime;
      }
    } else if (r.watched.Wait(r.ready, ReceptionWait(r.frames)) == platform::WaitResult::kFailed) {
      Events().StopEvent.Wait(kSocketRetryPause);
      continue;
    }
    if (Stopping(listener.fd())) return false;
    r.frames.Service(r.ready, [&](ReceivedRequest request) { queue.Push(std::move(request)); });
    if (queue.TakeOperations(r.frames.size() > 0 || backlog)) return true;
    if (!accepting || std::find(r.ready.begin(), r.ready.end(), listener.fd()) == r.ready.end()) continue;
    // One connection a pass: in a burst of consoles the next wait finds the
    // backlog and the connections accepted ready together, so reading the
    // ones accepted is never behind taking new ones.
    if (ServerEnabled() || state.OperationRunning.load()) {
      AcceptOne(listener, r.local, r.frames, queue);
      if (queue.TakeOperations(r.frames.size() > 0 || backlog)) return true;
    }
  }
}

// One of the server's two threads: it receives or runs operations, whichever
// turn is free. A request completed while no operation runs is run by the
// thread that read it, without waking another first; the other thread takes
// the reception meanwhile only when there is something to receive (see
// RequestQueue::TakeOperations), else the first comes back to it.
void TakeTurns(platform::Socket& listener, RequestQueue& queue, ReceptionState& reception) {
  for (;;) {
    switch (queue.NextTurn()) {
      case RequestQueue::Turn::kEnd:
        return;
      case RequestQueue::Turn::kReceive:
        if (!Receive(listener, queue, reception)) {
          reception.frames.CloseAll();
          queue.Close();
          return;
        }
        break;
      case RequestQueue::Turn::kOperations:
        break;
    }
    // Operations run one at a time in the order their requests became complete.
    while (auto next = queue.NextOperation()) Execute(std::move(*next), listener);
  }
}

void AcceptLoop(platform::Socket& listener) {
  RequestQueue queue;
  ReceptionState reception;
  // An operation waiting for the console's answer needs a thread receiving.
  // The hook names this queue: it is taken out however this scope ends.
  struct OpenHookScope {
    explicit OpenHookScope(RequestQueue& queue) {
      TheConfirmationClaim().SetOpenHook([&queue] { queue.WakeReception(); });
    }
    ~OpenHookScope() { TheConfirmationClaim().SetOpenHook({}); }
    OpenHookScope(const OpenHookScope&) = delete;
    OpenHookScope& operator=(const OpenHookScope&) = delete;
  } hook(queue);
  // Each thread that serves requests asks the kernel for their peers' owners
  // on a netlink socket of its own, opened as it starts (the worker's own
  // with its slot).
  std::thread other([&] {
    platform::PrepareOwnerLookups();
    TakeTurns(listener, queue, reception);
  });
  TakeTurns(listener, queue, reception);
  other.join();
}

// Closes the listening socket. When the orderly stop took it first, the
// stop has shut it down (that ended the accept loop) and only the close is
// left, which is this thread's: no other thread closes a descriptor this one
// may still be waiting on.
void CloseListener(platform::Socket& listener) {
  TheRequestServer().BoundPort = 0;
  if (!TakeBackListeningSocket(listener.fd())) {
    if (const long error = listener.Close(); error != platform::kErrorSuccess)
      LogError("ErrorN0:35\tCode:%ld", error);
    return;
  }
  if (const long error = platform::ShutdownBoth(listener); error != platform::kErrorSuccess)
    LogError("ErrorN0:34\tCode:%ld", error);
  if (const long error = listener.Close(); error != platform::kErrorSuccess) LogError("ErrorN0:35\tCode:%ld", error);
}

void RunListener() {
  LogInfo("InfoS:SocReq");
  RequestServerState& state = TheRequestServer();
  platform::Socket listener;
  if (!CreateListener(listener)) return;

  const std::u16string portText = LiveHostsettings().Read([](const Hostsettings& h) { return h.TCPPort.str(); });
  const auto port = PortOf(portText);
  if (!port) {
    LogError("Info:%s", "INVALID PORT");
    platform::ShutdownBoth(listener);
    listener.Close();
    return;
  }
  if (!BindListener(listener, *port, platform::Utf16ToUtf8(portText))) return;

  GatherSystemInformation();

  // From here the orderly stop can take and close the socket.
  TheFrameState().ListeningSocket = listener.fd();
  state.BoundPort = *port;
  AcceptLoop(listener);
  CloseListener(listener);
  LogInfo("InfoSs:SocReq");
}

}  // namespace

// ---------------------------------------------------------------------------
// The thread

void CheckingSocketRequest() { Guarded("#8\tCode:%s", [] { RunListener(); }); }

// ---------------------------------------------------------------------------
// One exchange

void connectsocket(RequestConnection& connection, std::u16string_view text, platform::Socket& listener) {
  // The owner is taken while the peer still waits for its reply: a peer gone
  // by then counts as unknown.
  connectsocket(connection, text, listener, PeerUserOf(connection));
}

void connectsocket(RequestConnection& connection, std::u16string_view text, platform::Socket& listener,
                   const PeerUser& user) {
  // Whatever serving the request writes, its catch line included, is its
  // peer's (peer_lines.h).
  const RequestPeer peer(user, connection.peerText);
  const PeerLinesScope lines(peer);
  Guarded("#109\tCode:%s", [&] {
    ConsoleRequest request;
    if (!text.empty()) {
      DebugXml(text);
      xmlparse(text, request, kParseRequest);
    }
    const bool addressed = NodeIdPasses(request, ProductKeys().ZelvaneAgentID.view());

    // ServiceStop comes before every other check, spelled exactly so.
    if (request.operation.view().find(u"ServiceStop") != std::u16string_view::npos) {
      if (!PeerIsServiceOrRoot(connection)) {
        LogRefusedRequest("ServiceStop", user);
        SendStatusFailure(kReasonAuthentication, request, connection.socket);
        return;
      }
      HandleServiceStopRequest();
      return;
    }
    if (!addressed) {
      SendStatusFailure(kReasonAuthentication, request, connection.socket);
      return;
    }
    BusyScope busy;
    OperationCall call{request, text, connection, listener, connectsocket, peer};
    RunRequest(call);
  });
}

bool NodeIdPasses(const ConsoleRequest& request, std::string_view agentId) {
  if (request.AgentID.size() <= 2) return true;
  if (platform::EqualsNoCase(request.AgentID.view(), platform::Utf8ToUtf16(agentId))) return true;
  return platform::EqualsNoCase(request.operation.view(), u"GetNodeIDInfo");
}

}  // namespace zlv
