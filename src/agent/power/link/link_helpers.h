// The helpers of the session link's files that keep no state of the link:
// the host's answers they ask for (the console user, a user's uid and
// account name, the owner of the socket at a program's port now), a login's
// name and its line in the audit file, a datagram's acknowledgement, and
// the debug flag. Included by the
// link's own files (agent/power/link) alone; the link's state is its
// object's (session_link.h), its records are link_records.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/power/link/user_link.h"
#include "agent/power/link_wire.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/udp_transport.h"

namespace zlv::link_records {

// Whether the agent's debug flag asks for the link's console lines.
bool Debug();
// The console user's name (Findusername); empty when nobody is at the console.
std::u16string FindConsoleUser();
// The console session user's uid; none when nobody is at the console.
std::optional<std::uint32_t> ConsoleUserId();
// The host uid of the user a session program names (its domain dropped,
// then as spelt, then in lower case); none when the host does not know it.
std::optional<std::uint32_t> UserIdOfName(std::u16string_view name);
// The host's account name of `uid`; none when it has none.
std::optional<std::u16string> AccountNameOf(std::uint32_t uid);
void SetCurrentUserEverywhere(std::u16string_view name);
// The owner of the socket at `peer` as the kernel names it now: an exact
// lookup of the socket our datagrams to `peer` reach, never a remembered
// one (`asked` false: the kernel could not be asked, the owner is not known
// either way).
platform::OwnerAnswer SocketOwnerNow(const platform::UdpTransport& socket, const platform::Endpoint& peer);
// Whether that answer still names the program that `owner`'s socket
// registered there: the kernel names `owner`, or root, as its owner now.
// Not so (another user's socket is there, or none) is an ended program,
// unless the kernel could not be asked.
bool StillItsProgram(const platform::OwnerAnswer& now, std::uint32_t owner);
// The name a login registers: its own when it has at least two
// characters, else the console user's.
std::u16string LoginName(const ParsedEvent& e);
// The login line of `name` (normalised) in the audit file, for a program
// whose socket `owner` owns (WriteAuditLogin): each one of root's and the
// console user's; of another user, the first of its window, the further
// ones counted in one line of the audit file. So another user's logins, at
// whatever rate, add two lines a minute.
void WriteLoginLine(std::u16string_view name, std::uint32_t owner);

// Acknowledges a datagram of the program at `to` on `socket` (kAckDatagram).
void Acknowledge(platform::UdpTransport& socket, const platform::Endpoint& to);

// The place of `queue` in the link's arrays of queues.
inline std::size_t IndexOf(LinkQueue queue) { return queue == LinkQueue::kConsoleUser ? 0 : 1; }

}  // namespace zlv::link_records
