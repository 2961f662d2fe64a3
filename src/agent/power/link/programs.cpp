/*
 * Keeps the users table, the paths and the exchanges in step as programs come and go. Enter
 * registers first, then fits the paths to what the table answered.
 */
#include "agent/power/link/programs.h"

#include "agent/base/agent_events.h"
#include "agent/base/power_state.h"
#include "common/log.h"
#include "platform/net.h"
#include "platform/text.h"

namespace zlv {

using link_records::OnceLine;

LinkRegistration LinkPrograms::Enter(std::u16string_view name, const LinkProgram& program, LinkRegister how) {
  const LinkRegistration reg =
      ThePowerControlState().Users.Register(name, program, AgentClock().TickCount64(), how);
  // An older datagram must not open or close paths for an entry that a later one holds.
  if (reg.stale) return reg;
  if (reg.reused)
    LogInfo("InfoS:UsersTable full, entry %d of %s taken over", reg.index,
            platform::Utf16ToUtf8(reg.dropped).c_str());
  if (!bound_) return reg;
  const long failed = paths_.Keep(reg, program.peer, program.owner);
  // Logged with no lock of the paths held.
  if (failed != platform::kErrorSuccess &&
      lines_.First(OnceLine::kPathFailed, platform::EndpointKey(program.peer), static_cast<std::int32_t>(failed)))
    LogInfo("InfoS:UdpPathFailed\tPort:%d\tCode:%d", program.peer.port, static_cast<int>(failed));
  return reg;
}

void LinkPrograms::End(const platform::Endpoint& peer, std::uint32_t owner) {
  // The table goes first: CloseOf leaves the path open while Users.AtPeer still finds the peer.
  // The fresh order ranks this ending after every datagram numbered so far.
  ThePowerControlState().Users.EndProgram(peer, owner, NextOrder());
  paths_.CloseOf(peer);
  exchanges_.Forget(platform::EndpointKey(peer));
}

void LinkPrograms::OfferPath(const platform::Endpoint& peer, std::uint32_t owner) {
  if (bound_) paths_.Offer(peer, owner);
}

}  // namespace zlv
