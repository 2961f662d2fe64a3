// What scripts/run asks while it waits for the agent's session-link port:
// whether one of the agent's processes holds the UDP socket that a datagram
// to 127.0.0.1 at that port reaches, and that socket is root's or the
// user's who asks. The kernel is asked about that one
// socket (its exact lookup, platform/loopback_owners.h), so what an answer
// costs does not grow with the sockets other users hold; a read of
// /proc/net/udp lists every UDP socket of the host, which beside another
// user's 100,000 sockets costs the kernel seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/loopback_owners.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The exit status of udp-port-holder when its arguments are not
// "<port> <pid>...": the usage error of sysexits.h, apart from every answer.
inline constexpr int kPortWaitUsageStatus = 64;

// ---------------------------------------------------------------------------
// Records

// Who holds the socket that a datagram to a port of 127.0.0.1 reaches.
enum class UdpPortHolder {
  kListed,    // one of the processes named holds it among its descriptors, and it is root's or the asker's
  kOther,     // a socket is there, held by none of them (or by one whose descriptors cannot be read),
              // or it belongs to another user
  kNobody,    // no socket would take the datagram
  kNotKnown,  // the kernel's socket diagnostics could not be asked
};

// The tool's arguments.
struct PortWaitArguments {
  std::uint16_t port = 0;
  std::vector<std::uint32_t> pids;
  friend bool operator==(const PortWaitArguments&, const PortWaitArguments&) = default;
};

// ---------------------------------------------------------------------------
// Functions

// Who of `pids` holds the socket that a datagram to 127.0.0.1:`port`
// reaches (bound to that address or to every address, IPv4 or dual-stack
// IPv6), as `peers` names it: one exact lookup, then the descriptors of the
// processes named until one holds it. A socket of a user other than root and
// `asker` (the user who runs the tool) is never the listed one's, whoever
// holds it: a process of another user that runs a copy of the agent's
// program (stopped, say) may hold a socket at the port, and root, who reads
// every process's descriptors, would take it for the agent.
UdpPortHolder HolderOfUdpPort(platform::LoopbackPeers& peers, std::uint16_t port,
                              std::span<const std::uint32_t> pids, std::uint32_t asker);

// The exit status that tells `holder`: 0 kListed (a shell's "true"), 1
// kNobody, 2 kOther, 3 kNotKnown.
int ExitStatusOf(UdpPortHolder holder);

// "<port> <pid>..." (the arguments after the program's name): the port a
// decimal number from 1 to 65535, each pid one from 1 up to 2^31 - 1; no
// pid at all is allowed (nobody can hold it then). None when an argument
// is anything else or the port is missing.
std::optional<PortWaitArguments> ParsePortWaitArguments(std::span<const char* const> arguments);

}  // namespace zlv
