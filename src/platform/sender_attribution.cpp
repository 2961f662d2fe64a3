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
  const std::vector<SocketOwner>& wildcards = *look.wildcards.value;
  const bool another = std::any_of(wildcards.begin(), wildcards.end(),
                                   [&](const SocketOwner& w) { return w.inode != look.named; });
  const bool among = std::any_of(wildcards.begin(), wildcards.end(),
                                 [&](const SocketOwner& w) { return w.inode == look.named; });
  if (another || !among) return PortSharing::kShared;
  if (look.aloneLately) return PortSharing::kAlone;
  if (!look.dump.asked) return PortSharing::kAskDump;
  if (!look.dump.value) return PortSharing::kCannotTell;
  const std::vector<UdpSocketRecord>& there = *look.dump.value;
  if (there.size() > 1) return PortSharing::kShared;
  // None there, or another alone: the named socket has gone since its
  // lookup (another may hold the port now).
  if (there.empty() || there.front().inode != look.named) return PortSharing::kGone;
  // Alone now; whether it lets another bind beside it for a moment.
  if (!look.shareable.asked) return PortSharing::kAskProbe;
  if (!look.shareable.value) return PortSharing::kCannotTell;
  return *look.shareable.value ? PortSharing::kShared : PortSharing::kAlone;
}

SenderOwner OwnerOfPort(PortSharing verdict) {
  switch (verdict) {
    case PortSharing::kShared: return SenderOwner{{true, std::nullopt}, false, true};
    case PortSharing::kCannotTell: return SenderOwner{{false, std::nullopt}};
    default: return SenderOwner{};
  }
}

}  // namespace platform
