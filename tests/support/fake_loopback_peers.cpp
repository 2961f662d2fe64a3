/*
 * Answers who owns a loopback socket from what a test scripted. The constructor registers the
 * object as the machine's lookup and the destructor passes nullptr in its place. The peer lookups
 * share one owner, empty until OwnedBy sets it; the mutex lets a test change the script while
 * other threads look owners up.
 */
#include "support/fake_loopback_peers.h"

#include <unistd.h>

namespace testing_support {

FakeLoopbackPeers::FakeLoopbackPeers() { platform::SetMachineLoopbackPeers(this); }
FakeLoopbackPeers::~FakeLoopbackPeers() { platform::SetMachineLoopbackPeers(nullptr); }

void FakeLoopbackPeers::OwnedBy(std::uint32_t uid, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  owner_ = platform::SocketOwner{uid, inode};
}

void FakeLoopbackPeers::Unknown() {
  std::lock_guard lock(mutex_);
  owner_.reset();
}

void FakeLoopbackPeers::AddressOwnedBy(std::uint32_t address, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  byAddress_[address] = uid;
}

void FakeLoopbackPeers::Holds(std::uint32_t pid, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  held_.emplace(pid, inode);
}

std::size_t FakeLoopbackPeers::PeerLookups() {
  std::lock_guard lock(mutex_);
  return peerLookups_;
}

std::optional<platform::SocketOwner> FakeLoopbackPeers::OwnerOfPeer(const platform::Endpoint& peer,
                                                                    const platform::Endpoint&) {
  std::lock_guard lock(mutex_);
  ++peerLookups_;
  // An address entry wins over the shared owner, even after Unknown(), but takes the shared inode.
  // After OwnedBy(1000, 50) and AddressOwnedBy(a, 1001), a peer from `a` gives uid 1001 and inode
  // 50; after Unknown() it gives uid 1001 and inode 777.
  if (const auto it = byAddress_.find(peer.address); it != byAddress_.end())
    return platform::SocketOwner{it->second, owner_ ? owner_->inode : 777};
  return owner_;
}

// Address entries and the lookup count concern OwnerOfPeer alone.
std::optional<platform::SocketOwner> FakeLoopbackPeers::OwnerOfUdpPeer(const platform::Endpoint&,
                                                                       const platform::Endpoint&) {
  std::lock_guard lock(mutex_);
  return owner_;
}

std::optional<std::vector<platform::UdpSocketRecord>> FakeLoopbackPeers::UdpIpv4SendersAt(std::uint16_t port,
                                                                                           std::size_t) {
  std::lock_guard lock(mutex_);
  std::vector<platform::UdpSocketRecord> records;
  // An unknown owner gives an empty list, not an empty optional.
  if (owner_)
    records.push_back(platform::UdpSocketRecord{.local = {0, port}, .uid = owner_->uid, .inode = owner_->inode});
  return records;
}

std::optional<std::vector<platform::SocketOwner>> FakeLoopbackPeers::UdpWildcardSocketsAt(std::uint16_t) {
  std::lock_guard lock(mutex_);
  std::vector<platform::SocketOwner> owners;
  if (owner_) owners.push_back(*owner_);
  return owners;
}

// Reads no scripted state, so it takes no lock. 778 differs from the default peer inode 777, so
// Holds(pid, 777) does not make `pid` a holder of the listener's socket.
std::optional<platform::SocketOwner> FakeLoopbackPeers::OwnerOfListener(const platform::Endpoint&) {
  return platform::SocketOwner{static_cast<std::uint32_t>(::geteuid()), 778};
}

std::optional<platform::SocketOwner> FakeLoopbackPeers::OwnerOfServer(const platform::Endpoint& server,
                                                                      const platform::Endpoint&) {
  return OwnerOfListener(server);
}

bool FakeLoopbackPeers::ProcessHoldsSocket(std::uint32_t pid, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  return held_.count({pid, inode}) != 0;
}

}  // namespace testing_support
