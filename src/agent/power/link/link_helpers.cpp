// The helpers of the link's files that keep no state of the link
// (link_helpers.h).

#include "agent/power/link/link_helpers.h"

#include <span>
#include <string>

#include "agent/base/agent_frame.h"
#include "agent/base/audit_file.h"
#include "agent/base/console_user.h"
#include "agent/base/power_state.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/host_accounts.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {

namespace link_records {

bool Debug() { return TheFrameState().DebugFlag == 1; }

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

void Acknowledge(platform::UdpTransport& socket, const platform::Endpoint& to) {
  socket.Send(to, std::span<const char>(kAckDatagram.data(), kAckDatagram.size()));
}

}  // namespace link_records

}  // namespace zlv
