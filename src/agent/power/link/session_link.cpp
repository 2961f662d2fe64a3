// The link object's own: its construction, its once-lines, registering and
// ending programs, its acknowledgement, the current link.

#include "agent/power/link/session_link.h"

#include <atomic>
#include <mutex>
#include <string>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/audit_file.h"
#include "agent/base/console_user.h"
#include "agent/base/repeated_lines.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/host_accounts.h"
#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/session.h"

namespace zlv {

// The link's records and plain helpers (link_records.h).
using namespace link_records;

namespace {

// ---------------------------------------------------------------------------
// Lines logged once per sender and window

// What a count line names: the once-line's own name, its kind and sender.
std::string DescribeOnceLine(const RepeatKey& key) {
  const char* name = "UdpLine";
  const char* sender = "Sender";
  switch (static_cast<OnceLine>(key.line)) {
    case OnceLine::kMalformed: name = "UdpDatagramDropped"; break;
    case OnceLine::kRefused: name = "UdpPeerRefused"; break;
    case OnceLine::kQueueFull: name = "UdpReportDropped"; break;
    case OnceLine::kNotConsoleUser:
      name = "UdpReportNotConsoleUser";
      sender = "Uid";
      break;
    case OnceLine::kSnoozeNotAsked: name = "UdpSnoozeNotAsked"; break;
    case OnceLine::kUnconfirmed: name = "UdpSenderNotConfirmed"; break;
    case OnceLine::kPathFailed: name = "UdpPathFailed"; break;
    case OnceLine::kNoProgram: return "UdpNoProgramOfConsoleUser";
    case OnceLine::kOwnerNotKnown: return "UdpOwnerNotKnown";
  }
  if (static_cast<OnceLine>(key.line) == OnceLine::kNotConsoleUser)
    return platform::FormatC("%s Kind:%lld %s:%llu", name, static_cast<long long>(key.detail), sender,
                             static_cast<unsigned long long>(key.sender));
  // Every other line's sender is a program's address and port (EndpointKey).
  const platform::Endpoint from = platform::EndpointOfKey(key.sender);
  return platform::FormatC("%s Kind:%lld %s:%u.%u.%u.%u:%u", name, static_cast<long long>(key.detail), sender,
                           from.address >> 24, (from.address >> 16) & 0xFF, (from.address >> 8) & 0xFF,
                           from.address & 0xFF, static_cast<unsigned>(from.port));
}

// The link now running, or run last.
struct Current {
  std::mutex mutex;
  std::shared_ptr<SessionLink> link;
};

Current& TheCurrent() {
  static Current current;
  return current;
}

}  // namespace

// ---------------------------------------------------------------------------
// The object

SessionLink::SessionLink(std::shared_ptr<platform::UdpTransport> socket)
    : socket_(std::move(socket)), onceLines_(DescribeOnceLine), paths_(*socket_) {}

SessionLink::~SessionLink() = default;

bool SessionLink::FirstTime(OnceLine line, std::uint64_t who, std::int32_t kind) {
  return onceLines_.First(RepeatKey{.line = static_cast<std::uint32_t>(line), .sender = who, .detail = kind},
                          kLogInfo);
}

// Enters `name` with `program` in the users table (logging an entry taken
// over), and keeps the paths to match.
LinkRegistration SessionLink::Enter(std::u16string_view name, const LinkProgram& program, LinkRegister how) {
  const LinkRegistration reg =
      ThePowerControlState().Users.Register(name, program, AgentClock().TickCount64(), how);
  if (reg.stale) return reg;
  if (reg.reused)
    LogInfo("InfoS:UsersTable full, entry %d of %s taken over", reg.index,
            platform::Utf16ToUtf8(reg.dropped).c_str());
  KeepPaths(reg, program.peer, program.owner);
  return reg;
}

void SessionLink::KeepPaths(const LinkRegistration& registration, const platform::Endpoint& peer,
                            std::uint32_t owner) {
  if (!Bound()) return;
  const long failed = paths_.Keep(registration, peer, owner);
  // Logged with no lock of the paths held.
  if (failed != platform::kErrorSuccess &&
      FirstTime(OnceLine::kPathFailed, EndpointKey(peer), static_cast<std::int32_t>(failed)))
    LogInfo("InfoS:UdpPathFailed\tPort:%d\tCode:%d", peer.port, static_cast<int>(failed));
}

void SessionLink::EndProgram(const platform::Endpoint& peer, std::uint32_t owner) {
  ThePowerControlState().Users.EndProgram(peer, owner, NextOrder());
  paths_.CloseOf(peer);
  exchanges_.Forget(EndpointKey(peer));
}

void SessionLink::Ack(const platform::Endpoint& to) {
  socket_->Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

void SessionLink::NoteOtherUsersReport(std::int32_t kind, std::uint32_t owner) {
  if (FirstTime(OnceLine::kNotConsoleUser, owner, kind))
    LogInfo("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u", kind, owner);
}

std::shared_ptr<SessionLink> CurrentLink() {
  Current& current = TheCurrent();
  std::lock_guard lock(current.mutex);
  return current.link;
}

void SetCurrentLink(std::shared_ptr<SessionLink> link) {
  // The rest of the agent's SendToUser reaches the current link through
  // sendtouser (session_sender.h sits a floor below the link).
  SetLinkSend(&sendtouser);
  Current& current = TheCurrent();
  std::lock_guard lock(current.mutex);
  current.link = std::move(link);
}


// ---------------------------------------------------------------------------
// State

void ResetLinkState() {
  // The link's own state goes with its object; the flags it shares stay
  // with the agent.
  SetCurrentLink(nullptr);
  LinkState& s = TheLinkState();
  s.BrightnessRestorePending = 0;
  for (auto& f : s.SnoozeChosen) f = 0;
  for (auto& f : s.SnoozeDeclined) f = 0;
}

}  // namespace zlv
