#include "tools/port_wait/port_wait.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/net.h"

namespace zlv {
namespace {

// A whole argument as a decimal number from `least` to `most`; none for
// anything else (a sign, blanks, other characters, nothing).
std::optional<std::uint64_t> NumberFrom(const char* text, std::uint64_t least, std::uint64_t most) {
  const char* end = text + std::strlen(text);
  if (text == end || *text < '0' || *text > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
  return value;
}

}  // namespace

UdpPortHolder HolderOfUdpPort(platform::LoopbackPeers& peers, std::uint16_t port,
                              std::span<const std::uint32_t> pids, std::uint32_t asker) {
  // Asked as a datagram from 127.0.0.1 would find it: the companion sends
  // from the loopback address to the agent's port there.
  const platform::OwnerAnswer answer =
      peers.UdpPeerOwnerNow({platform::kLoopbackAddress, port}, {platform::kLoopbackAddress, 0});
  if (!answer.asked) return UdpPortHolder::kNotKnown;
  if (!answer.socket) return UdpPortHolder::kNobody;
  if (answer.socket->uid != 0 && answer.socket->uid != asker) return UdpPortHolder::kOther;
  for (const std::uint32_t pid : pids)
    if (peers.ProcessHoldsSocket(pid, answer.socket->inode)) return UdpPortHolder::kListed;
  return UdpPortHolder::kOther;
}

int ExitStatusOf(UdpPortHolder holder) {
  switch (holder) {
    case UdpPortHolder::kListed: return 0;
    case UdpPortHolder::kNobody: return 1;
    case UdpPortHolder::kOther: return 2;
    case UdpPortHolder::kNotKnown: return 3;
  }
  return 3;
}

std::optional<PortWaitArguments> ParsePortWaitArguments(std::span<const char* const> arguments) {
  if (arguments.empty()) return std::nullopt;
  PortWaitArguments parsed;
  const auto port = NumberFrom(arguments[0], 1, std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  parsed.port = static_cast<std::uint16_t>(*port);
  for (const char* argument : arguments.subspan(1)) {
    const auto pid = NumberFrom(argument, 1, std::numeric_limits<std::int32_t>::max());
    if (!pid) return std::nullopt;
    parsed.pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  return parsed;
}

}  // namespace zlv
