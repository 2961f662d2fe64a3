// The link object's own: its construction, its once-lines, registering and
// ending programs, the current link; and the helpers that keep no state of
// the link (link_records.h).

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
    : socket_(std::move(socket)), onceLines_(DescribeOnceLine) {}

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

void SessionLink::EndProgram(const platform::Endpoint& peer, std::uint32_t owner) {
  ThePowerControlState().Users.EndProgram(peer, owner, NextOrder());
  ClosePathOf(peer);
  std::lock_guard lock(exchanges_.mutex);
  exchanges_.silent.erase(EndpointKey(peer));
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
  Current& current = TheCurrent();
  std::lock_guard lock(current.mutex);
  current.link = std::move(link);
}

namespace link_records {

// ---------------------------------------------------------------------------
// Helpers of every part

bool Debug() { return TheFrameState().DebugFlag == 1; }

void SendAck(platform::UdpTransport& socket, const platform::Endpoint& to) {
  socket.Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

std::unique_ptr<platform::UdpTransport> HostTransport() { return platform::CreateUdpTransport(AgentClock()); }

std::u16string FindConsoleUser() {
  platform::WideField<256> name;
  Findusername(name);
  return name.str();
}

// The same console user Findusername names (platform::ConsoleSessionUser).
std::optional<std::uint32_t> ConsoleUserId() { return platform::ConsoleSessionUser().uid; }

std::optional<std::uint32_t> UserIdOfName(std::u16string_view name) {
  HostAccounts& accounts = TheHostAccounts();
  const std::string narrow = platform::Utf16ToUtf8(NormaliseLinkUserName(name));
  if (auto uid = accounts.UserIdOf(narrow)) return uid;
  // Host user names are lower case; the session names the user as Windows spells it.
  std::string lower = narrow;
  for (char& c : lower) c = platform::AsciiLower(c);
  return accounts.UserIdOf(lower);
}

std::optional<std::u16string> AccountNameOf(std::uint32_t uid) {
  const std::optional<std::string> name = TheHostAccounts().UserNameOf(uid);
  if (!name) return std::nullopt;
  return platform::Utf8ToUtf16(*name);
}

void SetCurrentUserEverywhere(std::u16string_view name) {
  SetCurrentUser(name);
  ThePowerControlState().Users.SetCurrentUser(name);
}

// Asked of the machine's lookup, as every exact owner of the suite is: the
// link's transport names a datagram's owner as it was when the datagram
// came, and a port outlives its program.
platform::OwnerAnswer SocketOwnerNow(const platform::UdpTransport& socket, const platform::Endpoint& peer) {
  return platform::MachineLoopbackPeers().UdpPeerOwnerNow(peer, socket.Local());
}

bool StillItsProgram(const platform::OwnerAnswer& now, std::uint32_t owner) {
  return now.socket && (now.socket->uid == owner || now.socket->uid == 0);
}

// The name a login registers: its own when it has at least two
// characters, else the console user's.
std::u16string LoginName(const ParsedEvent& e) {
  const std::u16string payload = platform::Utf8ToUtf16(e.text);
  return payload.size() >= 2 ? payload : FindConsoleUser();
}

void WriteLoginLine(std::u16string_view name, std::uint32_t owner) {
  WriteAuditLogin(NormaliseLinkUserName(name), owner);
}

std::size_t IndexOf(LinkQueue queue) { return queue == LinkQueue::kConsoleUser ? 0 : 1; }

}  // namespace link_records

// ---------------------------------------------------------------------------
// State

void ResetLinkState() {
  // The link's own state goes with its object; the flags it shares stay
  // with the agent.
  SetCurrentLink(nullptr);
  LinkState& s = TheLinkState();
  s.Bound = 0;
  s.BrightnessRestorePending = 0;
  for (auto& f : s.SnoozeChosen) f = 0;
  for (auto& f : s.SnoozeDeclined) f = 0;
  for (auto& f : s.SnoozeNoticeOwner) f = 0;
  EndSnoozeNotices();
  s.ResumeCheckPending = 0;
}

}  // namespace zlv
