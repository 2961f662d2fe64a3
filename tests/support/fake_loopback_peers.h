// Owners of loopback peers for tests: every peer is owned by `uid` (none
// when `known` is false), and a process holds the sockets a test gives it.
// Listeners and the servers of our own connections are this process's user's.
// While it lives it is the machine's lookup (platform::MachineLoopbackPeers()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/loopback_owners.h"
#include "platform/net.h"

namespace testing_support {

// A kernel for a test about datagram peers only: no stream peer, listener or
// server has an owner, and no process holds a socket. The test's fake
// answers the datagram lookups it scripts.
class DatagramPeersOnly : public platform::LoopbackPeers {
 public:
  std::optional<platform::SocketOwner> OwnerOfPeer(const platform::Endpoint&, const platform::Endpoint&) override {
    return std::nullopt;
  }
  std::optional<platform::SocketOwner> OwnerOfListener(const platform::Endpoint&) override { return std::nullopt; }
  std::optional<platform::SocketOwner> OwnerOfServer(const platform::Endpoint&, const platform::Endpoint&) override {
    return std::nullopt;
  }
  bool ProcessHoldsSocket(std::uint32_t, std::uint64_t) override { return false; }
};

class FakeLoopbackPeers final : public platform::LoopbackPeers {
 public:
  FakeLoopbackPeers();
  ~FakeLoopbackPeers() override;
  FakeLoopbackPeers(const FakeLoopbackPeers&) = delete;
  FakeLoopbackPeers& operator=(const FakeLoopbackPeers&) = delete;

  // Every peer socket from now on: owned by `uid`, inode `inode`.
  void OwnedBy(std::uint32_t uid, std::uint64_t inode = 777);
  // Peers whose owner cannot be found.
  void Unknown();
  // Peers connecting from `address` (host order): owned by `uid` whatever
  // the others are owned by.
  void AddressOwnedBy(std::uint32_t address, std::uint32_t uid);
  // Process `pid` holds socket `inode`.
  void Holds(std::uint32_t pid, std::uint64_t inode);
  // How many times the owner of a TCP peer was asked for.
  std::size_t PeerLookups();

  std::optional<platform::SocketOwner> OwnerOfPeer(const platform::Endpoint& peer,
                                                   const platform::Endpoint& local) override;
  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const platform::Endpoint& peer,
                                                      const platform::Endpoint& local) override;
  // The one peer socket at a port (none when unknown), bound to every
  // address as a socket is by its first send.
  std::optional<std::vector<platform::UdpSocketRecord>> UdpIpv4SendersAt(std::uint16_t port,
                                                                         std::size_t most) override;
  std::optional<std::vector<platform::SocketOwner>> UdpWildcardSocketsAt(std::uint16_t port) override;
  std::optional<platform::SocketOwner> OwnerOfListener(const platform::Endpoint& listening) override;
  std::optional<platform::SocketOwner> OwnerOfServer(const platform::Endpoint& server,
                                                     const platform::Endpoint& local) override;
  bool ProcessHoldsSocket(std::uint32_t pid, std::uint64_t inode) override;

 private:
  std::mutex mutex_;
  std::optional<platform::SocketOwner> owner_;
  std::map<std::uint32_t, std::uint32_t> byAddress_;
  std::set<std::pair<std::uint32_t, std::uint64_t>> held_;
  std::size_t peerLookups_ = 0;
};

}  // namespace testing_support
