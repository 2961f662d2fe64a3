// The kernel's socket diagnostics (sock_diag over netlink) as this platform
// reads them: the IPv4 address a socket's record speaks for, the filter that
// keeps a dump of UDP sockets to those that can take datagrams on the
// loopback network, and the parser of such a dump's reply. Pure pieces: the
// netlink socket that carries them is net.cpp's, and tests feed the parser
// messages built by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/inet_diag.h>
#include <optional>
#include <span>
#include <vector>

#include "platform/endpoint.h"

namespace platform {

// ---------------------------------------------------------------------------
// Addresses

// The IPv4 address (host order) that a socket of `family` speaks for, from
// an address as the kernel reports it (four 32-bit words, network order): an
// IPv4 socket's own; an IPv6 socket's v4-mapped one (::ffff:a.b.c.d: a
// dual-stack socket that talks to IPv4 peers), or 0 for its unspecified one
// (::, every address). None for an IPv6 address that is no IPv4 one.
std::optional<std::uint32_t> SpokenIpv4(std::uint8_t family, const std::uint32_t (&address)[4]);
// An IPv4 address (host order) in the form an IPv6 lookup names it: ::ffff:a.b.c.d.
void MapIpv4(std::uint32_t address, std::uint32_t (&to)[4]);
// Whether `address` (host order) is on the loopback network (127.0.0.0/8).
bool IsLoopbackAddress(std::uint32_t address);

// ---------------------------------------------------------------------------
// Messages

// What one SOCK_DIAG_BY_FAMILY message says of a socket: the kernel's record,
// and for an IPv6 socket whether it speaks IPv6 only (then no IPv4 peer
// reaches it or is it).
struct DiagnosedSocket {
  inet_diag_msg record{};
  bool v6Only = false;
};
// The socket that `message` (one netlink message, its header included)
// describes; none for a message of another type, or one too short for a record.
std::optional<DiagnosedSocket> ReadDiagnosedSocket(std::span<const char> message);

// ---------------------------------------------------------------------------
// Dumps of UDP sockets

// The filter (inet_diag bytecode, INET_DIAG_REQ_BYTECODE) of a dump of UDP
// sockets of either family: a socket bound to an address of the loopback
// network (127.0.0.0/8, also v4-mapped), to every IPv4 address, or to every
// IPv6 address. The kernel runs it on each socket, so the reply carries the
// sockets that may take our datagrams and no other; the parser keeps to the
// same rule, so a kernel that refuses the filter costs a longer reply only.
std::vector<char> LoopbackUdpDumpFilter();

// Ports one after another (4001, 4002, 4003) are one run for a filter at
// ports. The most runs one filter names: the kernel checks a filter before
// it runs it, walking its code from its start for every jump that lands
// inside it, so the check grows with the square of the runs (its cost at
// 256, 1,024 and 2,048 runs: the dump's table in docs/performance.md),
// while the kernel's walk of its table costs the same for any filter. A
// dump at more runs takes several dumps.
inline constexpr std::size_t kUdpDumpFilterRunsAtMost = 1024;
// The same filter kept, after its address conditions, to the sockets whose
// own port is one of `ports` (duplicates and order do not matter): a dump
// at the ports of the senders that wait names those senders' sockets, and
// no other, for one walk of the kernel's table. The runs of ports are
// searched as a tree (a few comparisons a socket, however many runs). No
// ports: a filter that no socket passes. Empty (no filter at all) for more
// than kUdpDumpFilterRunsAtMost runs.
std::vector<char> LoopbackUdpDumpFilter(std::span<const std::uint16_t> ports);
// How many of the sorted, distinct `ports`, from the first, one filter
// names (they make at most kUdpDumpFilterRunsAtMost runs).
std::size_t PortsOfOneFilter(std::span<const std::uint16_t> ports);

// How far the reply to a dump has been read.
enum class DumpProgress {
  kMore,    // the reply goes on in the next receive
  kDone,    // its end (NLMSG_DONE) was read
  kFailed,  // the kernel answered with an error, or a message was malformed
};

// Which sockets of a dump's reply are kept.
enum class UdpDumpKeep {
  // Those that can take an IPv4 datagram on the loopback network: an IPv4
  // socket bound to a loopback address or to every address; an IPv6 socket
  // that is not IPv6-only, bound to a v4-mapped loopback address, to
  // ::ffff:0.0.0.0 or to ::, and not connected to an IPv6 address that is
  // no IPv4 one.
  kLoopbackReceivers,
  // Those that can send an IPv4 datagram from their port with any source
  // address of the host: every IPv4 socket, whatever address it is bound to
  // or connected to (a sender names its source address itself, IP_PKTINFO,
  // and the host lets any user name any of its own addresses, 127.0.0.1
  // too); an IPv6 socket that is not IPv6-only, bound to :: or to a
  // v4-mapped address (IPV6_PKTINFO). An IPv6 socket bound to an IPv6
  // address, or IPv6-only, sends no IPv4 datagram.
  kIpv4Senders,
};

// Reads one receive's worth of the reply to the dump request `sequence` and
// appends a record for each socket in it that `keep` keeps. A socket
// without an inode (on its way out) has no owner and is passed over, as are
// messages of other requests. `kernelError` receives the errno of an
// NLMSG_ERROR (positive); it is left as it was otherwise.
DumpProgress ParseUdpSocketDump(std::span<const char> received, std::uint32_t sequence,
                                std::vector<UdpSocketRecord>& records, int& kernelError,
                                UdpDumpKeep keep = UdpDumpKeep::kLoopbackReceivers);

}  // namespace platform
