// Who owns the socket at the other end of a loopback connection or
// datagram, as the kernel's socket diagnostics name it: the programs name
// rights by the peer's owner, and the agent's clients talk only to an agent
// of the right owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/endpoint.h"

namespace platform {

// ---------------------------------------------------------------------------
// Lookups
//
// Owners are found through the kernel's socket diagnostics (sock_diag),
// never by a scan of /proc: by an exact lookup of the one socket, or for the
// senders of datagrams on the loopback network by a dump of the UDP sockets
// that can take them at the senders' ports (their owners come with it), one
// request for each family however many senders. A peer whose socket the kernel does not name (closed,
// orphaned, closing, never connected, not found), or a lookup that fails,
// has no owner: it is nobody and has no rights. An IPv6 socket that speaks
// IPv4 (dual-stack, addressed as ::ffff:127.0.0.1) is found as well as an
// IPv4 one.
//
// Each thread asks the kernel on a netlink socket of its own, opened as the
// thread starts (PrepareOwnerLookups) or when it first asks, and closed when
// it ends: no thread ever waits for another's lookup or dump (a request's
// lookup for a dump of the session link's).

// What the kernel's socket diagnostics were asked and answered on this
// thread since it began: requests sent, parts of replies read, socket
// records in them. It is how the suite's promise that finding owners costs
// what the waiting senders cost, never what another user's sockets cost, is
// held to account: the tests assert on it beside other users' sockets, and
// the benchmarks report it. Three increments a reply; nothing else reads it.
struct SocketDiagnosticsWork {
  std::uint64_t requests = 0;
  std::uint64_t parts = 0;
  std::uint64_t records = 0;
};
// Opens the calling thread's netlink socket now instead of at its first
// lookup, so that a thread that may look owners up holds its descriptor
// from its start: the process's descriptors do not grow later with the
// first request or command such a thread serves. False when it cannot be
// opened (the first lookup tries again).
bool PrepareOwnerLookups();
SocketDiagnosticsWork ThisThreadsSocketDiagnosticsWork();
// Called on the reading thread after each part of a dump of the host's UDP
// sockets is read (tests: a dump held half way); nullptr: nothing.
void SetUdpDumpPartHook(void (*hook)());

class LoopbackPeers {
 public:
  virtual ~LoopbackPeers() = default;
  // The owner of the peer's end of a loopback connection whose peer is `peer`
  // and whose local end (ours) is `local`: known only while that socket is
  // alive and connected (ESTABLISHED or CLOSE_WAIT, with an inode). A client
  // that sent its request and closed at once leaves an orphaned socket (no
  // inode) that is nobody.
  virtual std::optional<SocketOwner> OwnerOfPeer(const Endpoint& peer, const Endpoint& local) = 0;
  // The owner of the datagram socket at `peer`, as the socket that a
  // datagram from `local` (ours) to `peer` reaches: our answer goes to that
  // socket's owner. None when no socket would take it (a sender that exited
  // is unknown).
  virtual std::optional<SocketOwner> OwnerOfUdpPeer(const Endpoint& peer, const Endpoint& local) = 0;
  // The same, telling a peer without a socket from a kernel that could not
  // be asked.
  virtual OwnerAnswer UdpPeerOwnerNow(const Endpoint& peer, const Endpoint& local) {
    return OwnerAnswer{true, OwnerOfUdpPeer(peer, local)};
  }
  // UdpPeerOwnerNow for each of `peers`, in their order, asked together:
  // many questions in one request to the kernel cost several times less
  // each than one request each.
  virtual std::vector<OwnerAnswer> UdpPeerOwnersNow(std::span<const Endpoint> peers, const Endpoint& local) {
    std::vector<OwnerAnswer> answers;
    answers.reserve(peers.size());
    for (const Endpoint& peer : peers) answers.push_back(UdpPeerOwnerNow(peer, local));
    return answers;
  }
  // The host's UDP sockets that can take IPv4 datagrams on the loopback
  // network (IPv4, and IPv6 that is not IPv6-only; bound to a loopback
  // address or to every address), with their owners, kept to those whose
  // own port is one of `ports` (the senders that wait): one dump of each family, filtered by the kernel
  // (LoopbackUdpDumpFilter with the ports), so that the reply brings those
  // sockets only, whatever else the host holds; several such dumps for
  // ports in more than kUdpDumpFilterRunsAtMost runs. Taken however many sockets
  // the host holds: the kernel's walk of its table costs with their number
  // (bench/owner_lookup_bench measures it), and what the reply brings is
  // what is kept. No ports: no sockets, and the kernel is not asked. A
  // reply that brings more than `most` records (a port where another user
  // crowds thousands of sockets, each of which a reply brings and the
  // kernel's walk visits again for each part of it) is broken off at once:
  // what came so far is given, more than `most` of them, so that the caller
  // can tell which port crowds it. None when the kernel cannot be asked
  // (and by default).
  virtual std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSocketsAt(
      std::span<const std::uint16_t> ports, std::size_t most = std::numeric_limits<std::size_t>::max()) {
    (void)ports;
    (void)most;
    return std::nullopt;
  }
  // The sockets of `uids` among the host's UDP sockets that can take IPv4
  // datagrams on the loopback network (as LoopbackUdpSocketsAt keeps them,
  // at any port), with their owners: one dump of each family, filtered by
  // the kernel to those sockets (LoopbackUdpDumpFilter), the owners kept
  // here as each part of the reply is read, so that what is kept is theirs
  // alone however many sockets other users hold. The kernel's filter knows
  // no owner: their sockets on the loopback network come in the reply and
  // cost its reading (bench/owner_lookup_bench measures it beside 200,000
  // of them). A reply still coming once `within` has passed is broken off,
  // with what was kept so far (every socket it names was there). None when
  // the kernel cannot be asked (and by default).
  virtual std::optional<std::vector<UdpSocketRecord>> LoopbackUdpSocketsOf(std::span<const std::uint32_t> uids,
                                                                            std::chrono::nanoseconds within) {
    (void)uids;
    (void)within;
    return std::nullopt;
  }
  // The host's UDP sockets at `port` that can send an IPv4 datagram from it
  // with any source address of the host (UdpDumpKeep::kIpv4Senders of
  // sock_diag.h): every IPv4 socket there, whatever address it is bound to,
  // and the IPv6 ones bound to :: or a v4-mapped address that are not
  // IPv6-only. A sender names its datagram's source address itself
  // (IP_PKTINFO), any of the host's, so any of them could have sent a
  // datagram from 127.0.0.1 at that port. One dump of each family, the port
  // compared by the kernel on each socket of its walk of the whole table (it
  // costs with the host's sockets: bench/owner_lookup_bench measures it). A
  // reply that brings more than `most` records is broken off at once, with
  // what came so far (more than `most`). None when the kernel cannot be
  // asked (and by default).
  virtual std::optional<std::vector<UdpSocketRecord>> UdpIpv4SendersAt(
      std::uint16_t port, std::size_t most = std::numeric_limits<std::size_t>::max()) {
    (void)port;
    (void)most;
    return std::nullopt;
  }
  // The sockets bound to every address at `port` that the kernel's exact
  // lookups name: an IPv4 one at 0.0.0.0 (else a dual-stack IPv6 one at ::),
  // and a dual-stack IPv6 one at ::, each asked by itself (two questions in
  // one request: a walk of that port's slots only, whatever else the host
  // holds). Of several of one kind, the kernel names the one bound last.
  // None when the kernel cannot be asked (and by default).
  virtual std::optional<std::vector<SocketOwner>> UdpWildcardSocketsAt(std::uint16_t port) {
    (void)port;
    return std::nullopt;
  }
  // The owner of the socket listening where a connection to `listening`
  // goes (bound to that address or to every address, IPv4 or dual-stack
  // IPv6). None when no socket listens there.
  virtual std::optional<SocketOwner> OwnerOfListener(const Endpoint& listening) = 0;
  // For our connection from `local` to the server at `server`: the owner of
  // the server's end, which reads what we send. That is the socket that
  // accepted the connection, or while the connection waits to be accepted,
  // the listener that holds it. None when neither is known.
  virtual std::optional<SocketOwner> OwnerOfServer(const Endpoint& server, const Endpoint& local) = 0;
  // Whether process `pid` holds the socket `inode` among its descriptors.
  virtual bool ProcessHoldsSocket(std::uint32_t pid, std::uint64_t inode) = 0;
};

// Asks the kernel for owners; reads <procRoot>/<pid>/fd for the sockets a
// process holds.
std::unique_ptr<LoopbackPeers> CreateLinuxLoopbackPeers(const std::filesystem::path& procRoot = "/proc");
// The lookup every routine of the suite uses: the installed one, else the Linux one.
LoopbackPeers& MachineLoopbackPeers();
// Installs `peers` (tests); nullptr returns to the Linux one.
void SetMachineLoopbackPeers(LoopbackPeers* peers);

}  // namespace platform
