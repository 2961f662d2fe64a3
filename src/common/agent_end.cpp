#include "common/agent_end.h"

#include <sys/stat.h>

#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/machine.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {

bool IsAgentUser(std::uint32_t uid) {
  if (uid == 0) return true;
  struct stat info {};
  return ::stat(platform::MachineFolder().c_str(), &info) == 0 && info.st_uid == uid;
}

std::string DescribeUser(std::uint32_t uid) {
  const std::optional<std::string> name = platform::UserNameOf(uid);
  return name ? platform::FormatC("uid %u (%s)", uid, name->c_str()) : platform::FormatC("uid %u", uid);
}

namespace {

// None when `owner` may speak as the agent; otherwise why nothing was sent
// (`what`) to the agent's port at `agent`.
std::optional<std::string> Refusal(const std::optional<platform::SocketOwner>& owner, const platform::Endpoint& agent,
                                   std::string_view what) {
  if (owner && IsAgentUser(owner->uid)) return std::nullopt;
  const std::string at = platform::DottedAddress(agent.address) + ":" + std::to_string(agent.port);
  const std::string notSent = ": " + std::string(what) + " not sent";
  if (!owner) return "Agent port " + at + ": the owner of the socket there is not known" + notSent;
  return "Agent port " + at + " is held by " + DescribeUser(owner->uid) +
         ", neither root nor the machine folder's owner" + notSent;
}

}  // namespace

std::optional<std::string> RefusedAgentEnd(const platform::Socket& connected, const platform::Endpoint& server) {
  platform::Endpoint local;
  std::optional<platform::SocketOwner> owner;
  if (platform::LocalEndpoint(connected, local) == platform::kErrorSuccess)
    owner = platform::MachineLoopbackPeers().OwnerOfServer(server, local);
  return Refusal(owner, server, "request");
}

std::optional<std::string> RefusedAgentDatagramEnd(const platform::Socket& own, const platform::Endpoint& agent) {
  platform::Endpoint local;
  std::optional<platform::SocketOwner> owner;
  // Asked from the loopback address, where the datagram leaves from.
  if (platform::LocalEndpoint(own, local) == platform::kErrorSuccess)
    owner = platform::MachineLoopbackPeers().OwnerOfUdpPeer(agent, {platform::kLoopbackAddress, local.port});
  return Refusal(owner, agent, "event");
}

void LogPortHolder(PortHold hold, std::uint16_t port, std::string_view portText) {
  const platform::Endpoint at{platform::kLoopbackAddress, port};
  platform::LoopbackPeers& peers = platform::MachineLoopbackPeers();
  // The datagram socket bound there that takes what any sender sends to the port.
  const std::optional<platform::SocketOwner> holder =
      hold == PortHold::kListening ? peers.OwnerOfListener(at)
                                   : peers.OwnerOfUdpPeer(at, {platform::kLoopbackAddress, 0});
  if (!holder) return;
  const std::string text(portText);
  LogError("Port %s is held by %s socket of %s", text.c_str(),
           hold == PortHold::kListening ? "a listening" : "a datagram", DescribeUser(holder->uid).c_str());
}

}  // namespace zlv
