// What it costs to find who owns the socket a datagram came from, on a host
// where another user ("nobody": run as root) holds many UDP sockets on the
// loopback network: the kernel's exact lookup of one sender against one
// dump of the host's UDP sockets kept by the kernel to the waiting senders'
// ports (LoopbackPeers::LoopbackUdpSocketsAt). Each call is asked of the
// kernel as the agent's session link asks it (platform/loopback_owners, on
// this thread's netlink socket); the time given is one call's.
//
// The hosts: no sockets of nobody's; 3,000 and 100,000 sockets, all at
// port 20000, each on a loopback address of its own ("one_port"); all at
// 0.0.0.0:20000 ("one_port_every_address", SO_REUSEADDR: binding 100,000
// takes a few minutes); each at a port of its own ("spread"). The sockets
// are bound once for all the cases of a host.
//
// The cases, each the time of one call:
// - ExactLookup/found: a sender of this process that is alive (bound to
//   every address by its first send, as the companion's socket is).
// - ExactLookup/closed: a sender whose socket has closed (nothing at its
//   port; the lookup asks both families, as for a sender it cannot find).
// - ExactLookup/closed_in_the_crowded_slot: a closed sender at 127.100.0.x
//   whose port shares the kernel's slots with port 20000
//   (PortsSharingTheSlotOf: 36384 and 52768 with 16,384 slots): a lookup
//   that finds nothing walks every socket at port 20000, once for each
//   family (twice each when they are bound to every address).
// - ExactLookup/found_in_the_crowded_slot: a live sender bound to every
//   address at such a port (it walks the sockets at 20000 bound to every
//   address).
// - LookupsTogether/32_found, /32_closed: 32 such senders asked together
//   (UdpPeerOwnersNow: both families' questions in one message);
//   us_per_sender is one sender's share.
// - DumpAtPorts/N_senders: one dump (both families) at the ports of N live
//   senders of this process (1, 16, 64, 256): `records` is what it
//   brought, `parts` the parts of the kernel's replies.
// - DumpAtPorts/N_closed_senders: the same at the ports of N senders that
//   have closed (256, 1,024, 2,048, 4,096; each port a run of its own, so
//   more than 1,024 take several dumps): nothing to bring, so the time is
//   the kernel's check of each filter (which grows with the square of its
//   runs) and its walk of the host's sockets, once a dump.
// - DumpAtPorts/every_ephemeral_port: one dump at every port of the host's
//   ephemeral range (net.ipv4.ip_local_port_range), one run, as after a
//   sweep of them: it brings what the host holds there.
// - DumpAtPorts/the_crowded_port: one dump at port 20000 itself (a sender
//   of nobody's there): it brings every socket at that port.
// The check of a sender's port for a socket beside it (a port shared is
// nobody's), two ways of asking:
// - SharersAt/lone_sender: one dump of each family naming the port in the
//   request itself (UdpIpv4SendersAt, as the session link asks it), at the
//   port of a live sender of this process, broken off past two records: the
//   kernel walks its whole first table, comparing each socket's port. It
//   finds every socket that could send from the port, on any address.
// - SharersAt/the_crowded_port: the same at port 20000 (nobody's sockets
//   there): broken off at the second record.
// - WildcardLookups/lone_sender: the exact lookups (IPv4 and IPv6, asked
//   together: UdpWildcardSocketsAt) of the socket at 0.0.0.0 and at :: at a
//   live sender's port, which name a socket bound to every address there
//   (of either family) if there is one: they walk that port's slots only,
//   but see neither a socket on the sender's own address bound before it
//   nor one on another address.
// - WildcardLookups/in_the_crowded_slot: the same at a port whose slots
//   are those of port 20000.
// The look at root's and the console user's sockets as the link's socket
// starts (LoopbackUdpSocketsOf, as HeldDatagrams::NameAtStart asks it), on
// hosts of none and of 200,000 of nobody's sockets, spread and at one port:
// - StartLook/bounded: within kUdpStartLookTime, as the agent asks it;
//   `cut` tells how many of the calls were cut short by that bound.
// - StartLook/whole: until the reply ends, however long that takes.
//   `kept` is the records of root's kept, `parts` the reply's parts.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "other_user.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/udp_transport.h"
#include "socket_holder.h"

namespace {

using Layout = bench::SocketHolder::Layout;

// The port at which the sockets of one port are held: below the host's
// ephemeral ports, so that none of the senders measured is given it.
constexpr std::uint16_t kCrowdedPort = 20000;

struct Host {
  int sockets;
  Layout layout;
  std::string name;
};

std::string NameOf(int sockets, Layout layout) {
  if (sockets == 0) return "no_sockets";
  const char* shape = layout == Layout::kOnePort                ? "one_port"
                      : layout == Layout::kOnePortEveryAddress ? "one_port_every_address"
                                                                : "spread";
  return std::to_string(sockets) + "_" + shape;
}

// Nobody's sockets of the host being measured, kept from one case to the
// next; none while the host holds none of nobody's, or the run cannot play
// nobody (then the case is skipped, and false).
bool HoldFor(benchmark::State& state, const Host& host) {
  static std::unique_ptr<bench::SocketHolder> holder;
  static std::string holding;
  if (holding == host.name) return host.sockets == 0 || holder != nullptr;
  holder.reset();
  holding = host.name;
  if (host.sockets == 0) return true;
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return false;
  holder = std::make_unique<bench::SocketHolder>(*nobody, host.sockets, host.layout, kCrowdedPort);
  if (holder->held() < host.sockets * 99 / 100) {
    state.SkipWithError("the other user's sockets could not all be bound");
    holder.reset();
    return false;
  }
  return true;
}

// The UDP sockets the host holds (IPv4 and IPv6), by the kernel's count.
double HostUdpSockets() {
  double total = 0;
  for (const auto& [file, protocol] : {std::pair{"/proc/net/sockstat", "UDP: inuse "},
                                       std::pair{"/proc/net/sockstat6", "UDP6: inuse "}}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(protocol, 0) == 0) total += std::stod(line.substr(std::string(protocol).size()));
  }
  return total;
}

// Whether a sender at `port` would walk the crowded slot (those cases are measured apart).
bool SharesTheCrowdedSlot(std::uint16_t port) {
  const std::uint32_t slots = bench::UdpHashSlots();
  return slots != 0 && (port & (slots - 1)) == (kCrowdedPort & (slots - 1));
}

// A socket of this process bound to every address at `port` (0: one the
// host picks, outside the crowded slot), as the companion's is by its first
// send; closed when dropped.
platform::Socket SenderAt(std::uint16_t port, platform::Endpoint& at) {
  for (;;) {
    platform::Socket socket;
    platform::CreateUdpSocket(socket);
    if (platform::Bind(socket, {0, port}) != 0) return {};
    platform::LocalEndpoint(socket, at);
    at.address = platform::kLoopbackAddress;  // as its datagrams come
    if (port != 0 || !SharesTheCrowdedSlot(at.port)) return socket;
  }
}

// The agent's end of the link: what the lookups name as ours.
struct AgentEnd {
  AgentEnd() {
    platform::CreateUdpSocket(socket);
    platform::Bind(socket, {platform::kLoopbackAddress, 0});
    platform::LocalEndpoint(socket, local);
  }
  platform::Socket socket;
  platform::Endpoint local;
};

enum class Sender { kFound, kClosed, kClosedInTheCrowdedSlot, kFoundInTheCrowdedSlot };

void ExactLookup(benchmark::State& state, const Host& host, Sender sender) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  const AgentEnd agent;
  const std::vector<std::uint16_t> crowded = bench::PortsSharingTheSlotOf(kCrowdedPort, bench::UdpHashSlots());
  if ((sender == Sender::kClosedInTheCrowdedSlot || sender == Sender::kFoundInTheCrowdedSlot) && crowded.empty()) {
    state.SkipWithError("this kernel does not say how many slots its tables have");
    return;
  }
  std::vector<platform::Endpoint> asked;
  platform::Socket alive;
  bool found = sender == Sender::kFound || sender == Sender::kFoundInTheCrowdedSlot;
  switch (sender) {
    case Sender::kFound: {
      platform::Endpoint at;
      alive = SenderAt(0, at);
      asked.push_back(at);
      break;
    }
    case Sender::kClosed: {
      // Ports just given out and closed again: nothing is there now.
      for (int i = 0; i < 16; ++i) {
        platform::Endpoint at;
        SenderAt(0, at);
        asked.push_back(at);
      }
      break;
    }
    case Sender::kClosedInTheCrowdedSlot:
      // New closed senders, each at an address of its own, 127.100.x.y, at
      // the ports that share the slot.
      for (std::uint32_t i = 0; i < 16; ++i)
        asked.push_back({0x7F640000u + i + 1, crowded[i % std::min<std::size_t>(crowded.size(), 2)]});
      break;
    case Sender::kFoundInTheCrowdedSlot: {
      for (const std::uint16_t port : crowded) {
        platform::Endpoint at;
        alive = SenderAt(port, at);
        if (!alive.IsValid()) continue;
        asked.push_back(at);
        break;
      }
      if (asked.empty()) {
        state.SkipWithError("no port that shares the crowded slot is free");
        return;
      }
      break;
    }
  }
  std::size_t i = 0;
  long wrong = 0;
  for (auto _ : state) {
    const platform::OwnerAnswer answer = peers->UdpPeerOwnerNow(asked[i++ % asked.size()], agent.local);
    if (!answer.asked || answer.socket.has_value() != found) ++wrong;
  }
  if (wrong > 0) state.SkipWithError("the kernel's answer was not the one expected");
  state.counters["host_udp_sockets"] = HostUdpSockets();
}

// LookupsTogether's senders asked in one call.
constexpr int kTogether = 32;

// kTogether senders asked together (UdpPeerOwnersNow, as the session
// link's rounds ask them): live ones of this process, or closed ones.
void LookupsTogether(benchmark::State& state, const Host& host, bool found) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  const AgentEnd agent;
  std::vector<platform::Endpoint> asked;
  std::vector<platform::Socket> alive;
  for (int i = 0; i < kTogether; ++i) {
    platform::Endpoint at;
    platform::Socket sender = SenderAt(0, at);
    asked.push_back(at);
    if (found) alive.push_back(std::move(sender));
  }
  long wrong = 0;
  for (auto _ : state) {
    for (const platform::OwnerAnswer& answer : peers->UdpPeerOwnersNow(asked, agent.local))
      if (!answer.asked || answer.socket.has_value() != found) ++wrong;
  }
  if (wrong > 0) state.SkipWithError("the kernel's answer was not the one expected");
  state.counters["us_per_sender"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTogether,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["host_udp_sockets"] = HostUdpSockets();
}

// The host's range of ephemeral ports (net.ipv4.ip_local_port_range).
std::pair<std::uint16_t, std::uint16_t> EphemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 32768, last = 60999;
  in >> first >> last;
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

// DumpAtPorts's `senders` for a dump at every ephemeral port.
constexpr int kEveryEphemeralPort = 1 << 20;

// At the ports of `senders` live senders of this process; of -`senders`
// closed ones (ports where nothing is: the filter's and the walk's cost
// alone); or (0) at nobody's crowded port.
// (kEveryEphemeralPort: at every ephemeral port).
void DumpAtPorts(benchmark::State& state, const Host& host, int senders) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  std::vector<platform::Socket> alive;
  std::vector<std::uint16_t> ports;
  if (senders == 0) ports.push_back(kCrowdedPort);
  if (senders == kEveryEphemeralPort) {
    senders = 0;
    const auto [first, last] = EphemeralPorts();
    for (std::uint32_t port = first; port <= last; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  }
  for (int i = 0; i < std::abs(senders); ++i) {
    platform::Endpoint at;
    alive.push_back(SenderAt(0, at));
    ports.push_back(at.port);
  }
  if (senders < 0) alive.clear();
  double records = 0, parts = 0;
  long failed = 0, missing = 0;
  for (auto _ : state) {
    const platform::SocketDiagnosticsWork before = platform::ThisThreadsSocketDiagnosticsWork();
    const auto dump = peers->LoopbackUdpSocketsAt(ports);
    const platform::SocketDiagnosticsWork after = platform::ThisThreadsSocketDiagnosticsWork();
    if (!dump) {
      ++failed;
      continue;
    }
    records += static_cast<double>(dump->size());
    parts += static_cast<double>(after.parts - before.parts);
    if (senders > 0 && dump->size() < static_cast<std::size_t>(senders)) ++missing;
  }
  if (failed > 0 || missing > 0) state.SkipWithError("a dump failed or left out a sender");
  const auto calls = static_cast<double>(state.iterations());
  state.counters["records"] = calls > 0 ? records / calls : 0;
  state.counters["parts"] = calls > 0 ? parts / calls : 0;
  state.counters["host_udp_sockets"] = HostUdpSockets();
}

// The check of a sender's port for a socket beside it (see the top):
// `dump` the dump naming the port, else the exact lookups of the sockets
// bound to every address there; `crowded` at nobody's crowded port (a dump)
// or in its slot (the lookups), else at a live sender's port.
void SharingCheck(benchmark::State& state, const Host& host, bool dump, bool crowded) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  platform::Endpoint at;
  platform::Socket alive;
  if (!crowded) {
    alive = SenderAt(0, at);
  } else if (dump) {
    at.port = kCrowdedPort;
  } else {
    const std::vector<std::uint16_t> slot = bench::PortsSharingTheSlotOf(kCrowdedPort, bench::UdpHashSlots());
    if (slot.empty()) {
      state.SkipWithError("this kernel does not say how many slots its tables have");
      return;
    }
    at.port = slot.front();
  }
  double records = 0;
  long failed = 0;
  for (auto _ : state) {
    if (dump) {
      const auto there = peers->UdpIpv4SendersAt(at.port, 1);
      if (!there) ++failed;
      else records += static_cast<double>(there->size());
    } else {
      const auto owners = peers->UdpWildcardSocketsAt(at.port);
      if (!owners) ++failed;
      else records += static_cast<double>(owners->size());
    }
  }
  if (failed > 0) state.SkipWithError("the kernel could not be asked");
  const auto calls = static_cast<double>(state.iterations());
  state.counters["records"] = calls > 0 ? records / calls : 0;
  state.counters["host_udp_sockets"] = HostUdpSockets();
}

// The look at root's sockets as the link's socket starts (see the top):
// `bounded` within kUdpStartLookTime, else until the reply ends.
void StartLook(benchmark::State& state, const Host& host, bool bounded) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  platform::Endpoint at;
  const platform::Socket ours = SenderAt(0, at);  // one of root's, always found when the look is whole
  const std::uint32_t users[] = {0};
  const std::chrono::nanoseconds within =
      bounded ? std::chrono::nanoseconds(platform::kUdpStartLookTime) : std::chrono::nanoseconds(std::chrono::minutes(5));
  double kept = 0, parts = 0, cut = 0;
  long failed = 0;
  for (auto _ : state) {
    const platform::SocketDiagnosticsWork before = platform::ThisThreadsSocketDiagnosticsWork();
    const auto start = std::chrono::steady_clock::now();
    const auto found = peers->LoopbackUdpSocketsOf(users, within);
    const auto took = std::chrono::steady_clock::now() - start;
    const platform::SocketDiagnosticsWork after = platform::ThisThreadsSocketDiagnosticsWork();
    if (!found) {
      ++failed;
      continue;
    }
    kept += static_cast<double>(found->size());
    parts += static_cast<double>(after.parts - before.parts);
    if (took >= within) ++cut;
  }
  if (failed > 0) state.SkipWithError("the kernel could not be asked");
  const auto calls = static_cast<double>(state.iterations());
  state.counters["kept"] = calls > 0 ? kept / calls : 0;
  state.counters["parts"] = calls > 0 ? parts / calls : 0;
  state.counters["cut"] = cut;
  state.counters["host_udp_sockets"] = HostUdpSockets();
}

const bool startLooks = [] {
  for (const auto& [sockets, layout] : {std::pair{0, Layout::kSpread}, std::pair{200'000, Layout::kSpread},
                                        std::pair{200'000, Layout::kOnePort}}) {
    const Host host{sockets, layout, NameOf(sockets, layout)};
    for (const bool bounded : {true, false})
      benchmark::RegisterBenchmark(("StartLook/" + std::string(bounded ? "bounded/" : "whole/") + host.name).c_str(),
                                   [host, bounded](benchmark::State& state) { StartLook(state, host, bounded); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5)
          ->UseRealTime();
  }
  return true;
}();

// Every case of one host, then the next host's: the sockets of a host are
// bound once.
const bool registered = [] {
  std::vector<Host> hosts = {{0, Layout::kSpread, ""}};
  for (const int sockets : {3'000, 100'000})
    for (const Layout layout : {Layout::kOnePort, Layout::kOnePortEveryAddress, Layout::kSpread})
      hosts.push_back({sockets, layout, ""});
  for (Host& host : hosts) host.name = NameOf(host.sockets, host.layout);
  const std::pair<const char*, Sender> lookups[] = {
      {"found", Sender::kFound},
      {"closed", Sender::kClosed},
      {"closed_in_the_crowded_slot", Sender::kClosedInTheCrowdedSlot},
      {"found_in_the_crowded_slot", Sender::kFoundInTheCrowdedSlot},
  };
  for (const Host& host : hosts) {
    for (const auto& lookup : lookups)
      benchmark::RegisterBenchmark(("ExactLookup/" + std::string(lookup.first) + "/" + host.name).c_str(),
                                   [host, sender = lookup.second](benchmark::State& state) {
                                     ExactLookup(state, host, sender);
                                   })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    for (const bool found : {true, false})
      benchmark::RegisterBenchmark(
          ("LookupsTogether/" + std::to_string(kTogether) + (found ? "_found/" : "_closed/") + host.name).c_str(),
          [host, found](benchmark::State& state) { LookupsTogether(state, host, found); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    for (const int senders : {1, 16, 64, 256})
      benchmark::RegisterBenchmark(("DumpAtPorts/" + std::to_string(senders) + "_senders/" + host.name).c_str(),
                                   [host, senders](benchmark::State& state) { DumpAtPorts(state, host, senders); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    for (const int closed : {256, 1024, 2048, 4096})
      benchmark::RegisterBenchmark(("DumpAtPorts/" + std::to_string(closed) + "_closed_senders/" + host.name).c_str(),
                                   [host, closed](benchmark::State& state) { DumpAtPorts(state, host, -closed); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    benchmark::RegisterBenchmark(("DumpAtPorts/every_ephemeral_port/" + host.name).c_str(),
                                 [host](benchmark::State& state) { DumpAtPorts(state, host, kEveryEphemeralPort); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    for (const bool dump : {true, false})
      for (const bool crowded : {false, true})
        benchmark::RegisterBenchmark(
            (std::string(dump ? "SharersAt/" : "WildcardLookups/") +
             (crowded ? (dump ? "the_crowded_port/" : "in_the_crowded_slot/") : "lone_sender/") + host.name)
                .c_str(),
            [host, dump, crowded](benchmark::State& state) { SharingCheck(state, host, dump, crowded); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    // A dump that brings every socket at one port may take seconds.
    benchmark::RegisterBenchmark(("DumpAtPorts/the_crowded_port/" + host.name).c_str(),
                                 [host](benchmark::State& state) { DumpAtPorts(state, host, 0); })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
