#include "common/agent_end.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/machine.h"
#include "platform/session.h"
#include "platform/text.h"
#include "platform/udp_transport.h"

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

namespace {

constexpr std::uint64_t TicksOf(std::chrono::seconds time) {
  return static_cast<std::uint64_t>(std::chrono::milliseconds(time).count());
}

// The kernel's looks at a port, as the agent makes them at its programs'.
const platform::PortLookups& HostPortLookups() {
  static const platform::PortLookups lookups{
      [](std::uint16_t port) { return platform::MachineLoopbackPeers().UdpWildcardSocketsAt(port); },
      [](std::uint16_t port, std::size_t most) { return platform::MachineLoopbackPeers().UdpIpv4SendersAt(port, most); },
      platform::ReuseAddressBindsBeside,
  };
  return lookups;
}

bool Contains(const std::vector<std::uint64_t>& inodes, std::uint64_t inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

}  // namespace

AgentPortWatch::Look AgentPortWatch::LookAt(const platform::Socket& own, const platform::Endpoint& agent) {
  Look look;
  platform::Endpoint local;
  // Asked from the loopback address, where the datagram leaves from. Before
  // its first send `own` has no port yet, and the socket found is the one
  // that takes datagrams from any sender.
  if (platform::LocalEndpoint(own, local) != platform::kErrorSuccess) return look;
  std::lock_guard lock(mutex_);
  look.socket = platform::MachineLoopbackPeers().OwnerOfUdpPeer(agent, {platform::kLoopbackAddress, local.port});
  const auto endRun = [&] {
    runSockets_.clear();
    runSince_ = 0;
  };
  if (!look.socket || !IsAgentUser(look.socket->uid)) {
    endRun();
    return look;
  }
  const std::uint64_t now = clock_.TickCount64();
  platform::PortLook port{.named = look.socket->inode,
                          .group = look.socket->uid,
                          .sharedLately = now < sharedUntil_,
                          .aloneLately = now < loneUntil_ && Contains(lone_, look.socket->inode)};
  const platform::PortSharing verdict = platform::CheckPortSharing(port, agent, HostPortLookups());
  if (verdict == platform::PortSharing::kShared && !port.sharedLately) {
    sharedUntil_ = now + TicksOf(platform::kUdpSharedPortTime);
    loneUntil_ = 0;
  }
  if (verdict != platform::PortSharing::kAlone) {
    endRun();
    return look;
  }
  if (port.dump.asked) {
    lone_.clear();
    for (const platform::UdpSocketRecord& record : *port.dump.value) lone_.push_back(record.inode);
    loneUntil_ = now + TicksOf(platform::kUdpLonePortTime);
  }
  // Ended after every question of this look.
  const std::uint64_t end = Mark();
  // The run goes on while a socket of the group its last look found is there
  // still: the group held the port throughout (a path the agent opened since
  // joins it). A group with none of those is another (the agent restarted,
  // or the port changed hands in between): its run begins now.
  const bool goesOn = runSince_ != 0 && std::any_of(runSockets_.begin(), runSockets_.end(),
                                                    [&](std::uint64_t inode) { return Contains(lone_, inode); });
  if (!goesOn) runSince_ = end;
  runSockets_ = lone_;
  look.alone = true;
  look.since = runSince_;
  return look;
}

std::optional<std::string> AgentPortWatch::BeforeSend(const platform::Socket& own, const platform::Endpoint& agent) {
  const Look look = LookAt(own, agent);
  if (look.alone) {
    // Found empty after the look: whatever is read later came after it.
    const std::uint64_t before = Mark();
    if (!platform::DatagramWaiting(own)) FoundEmpty(before);
  }
  return Refusal(look.socket, agent, "event");
}

void AgentPortWatch::FoundEmpty(std::uint64_t markBefore) {
  std::uint64_t seen = empty_.load();
  while (seen < markBefore && !empty_.compare_exchange_weak(seen, markBefore)) {
  }
}

bool AgentPortWatch::FromAgent(const platform::Socket& own, const platform::Endpoint& from, std::uint64_t emptyBefore) {
  const Look look = LookAt(own, from);
  return look.alone && platform::NamedBeforeItCame(look.since, emptyBefore);
}

void LogPortHolder(PortHold hold, std::uint16_t port, std::string_view portText) {
  const platform::Endpoint at{platform::kLoopbackAddress, port};
  platform::LoopbackPeers& peers = platform::MachineLoopbackPeers();
  // A datagram socket at the port on any address keeps the link from
  // binding it on every address: the first the kernel names.
  std::optional<platform::SocketOwner> holder;
  if (hold == PortHold::kListening) {
    holder = peers.OwnerOfListener(at);
  } else if (const auto there = peers.UdpIpv4SendersAt(port, 1); there && !there->empty()) {
    holder = platform::SocketOwner{there->front().uid, there->front().inode};
  }
  if (!holder) return;
  const std::string text(portText);
  LogError("Port %s is held by %s socket of %s", text.c_str(),
           hold == PortHold::kListening ? "a listening" : "a datagram", DescribeUser(holder->uid).c_str());
}

}  // namespace zlv
