#include "platform/sender_attribution.h"

#include <algorithm>

namespace platform {

NamingRun ContinueNamingRun(const NamingRun& run, const OwnerAnswer& answer, std::uint64_t end) {
  if (!answer.asked) return run;
  if (!answer.socket) return NamingRun{};
  if (run.named && run.named->inode == answer.socket->inode) return run;
  return NamingRun{answer.socket, end};
}

SenderOwner AttributeDatagram(const OwnerAnswer& answer, std::uint64_t namedSince, std::uint64_t emptyBefore) {
  if (!answer.asked) return SenderOwner{{false, std::nullopt}};
  if (!answer.socket) return SenderOwner{};
  return SenderOwner{answer, NamedBeforeItCame(namedSince, emptyBefore)};
}

PortSharing SharedPortVerdict(const PortLook& look) {
  if (look.sharedLately) return PortSharing::kShared;
  if (!look.wildcards.asked) return PortSharing::kAskWildcards;
  if (!look.wildcards.value) return PortSharing::kCannotTell;
  // One of the sockets that count as `named`: itself, or one of its group.
  const auto counts = [&](std::uint64_t inode, std::uint32_t uid) {
    return inode == look.named || (look.group && uid == *look.group);
  };
  const std::vector<SocketOwner>& wildcards = *look.wildcards.value;
  const bool another = std::any_of(wildcards.begin(), wildcards.end(),
                                   [&](const SocketOwner& w) { return !counts(w.inode, w.uid); });
  // A group holds the port on every address by any of its sockets there.
  const bool among = look.group ? !wildcards.empty()
                                : std::any_of(wildcards.begin(), wildcards.end(),
                                              [&](const SocketOwner& w) { return w.inode == look.named; });
  if (another || !among) return PortSharing::kShared;
  if (look.aloneLately) return PortSharing::kAlone;
  if (!look.dump.asked) return PortSharing::kAskDump;
  if (!look.dump.value) return PortSharing::kCannotTell;
  const std::vector<UdpSocketRecord>& there = *look.dump.value;
  const std::size_t most = look.group ? kUdpGroupSocketsAtMost : 1;
  if (there.size() > most) return PortSharing::kShared;
  // None there, or others only: the named socket has gone since its lookup
  // (another may hold the port now).
  if (std::none_of(there.begin(), there.end(), [&](const UdpSocketRecord& r) { return r.inode == look.named; }))
    return PortSharing::kGone;
  if (std::any_of(there.begin(), there.end(), [&](const UdpSocketRecord& r) { return !counts(r.inode, r.uid); }))
    return PortSharing::kShared;
  // Alone now; whether it lets another bind beside it for a moment.
  if (!look.shareable.asked) return PortSharing::kAskProbe;
  if (!look.shareable.value) return PortSharing::kCannotTell;
  return *look.shareable.value ? PortSharing::kShared : PortSharing::kAlone;
}

PortSharing CheckPortSharing(PortLook& look, const Endpoint& at, const PortLookups& ask) {
  for (;;) {
    switch (const PortSharing verdict = SharedPortVerdict(look)) {
      case PortSharing::kAskWildcards: look.wildcards = {true, ask.wildcards(at.port)}; break;
      case PortSharing::kAskDump:
        // Two records tell one socket from several; a group, one past its most.
        look.dump = {true, ask.dump(at.port, look.group ? kUdpGroupSocketsAtMost : 1)};
        break;
      case PortSharing::kAskProbe: look.shareable = {true, ask.shareable(at)}; break;
      default: return verdict;
    }
  }
}

SenderOwner OwnerOfPort(PortSharing verdict) {
  switch (verdict) {
    case PortSharing::kShared: return SenderOwner{{true, std::nullopt}, false, true};
    case PortSharing::kCannotTell: return SenderOwner{{false, std::nullopt}};
    default: return SenderOwner{};
  }
}

}  // namespace platform
