// What one look of scripts/run's wait for the agent's session-link port
// costs, on a host where another user ("nobody": run as root) holds many
// UDP sockets on the loopback network: the look it takes now (the kernel's
// exact lookup of the one socket at the port, tools/port_wait/port_wait.h)
// against a read of /proc/net/udp, which the wait read before.
//
// The hosts: no sockets of nobody's; 3,000 and 100,000 sockets each at a
// port of its own ("spread"); 3,000 and 100,000 at port 20000, each on a
// loopback address of its own ("one_port"). The sockets are bound once for
// all the cases of a host.
//
// The cases, each the time of one look:
// - Look/held: the port held by this process, named among the pids (the
//   agent listens: the wait's last look).
// - Look/nobody_there: a port where nothing is (the agent not bound yet:
//   every look before the last).
// - Look/nobody_there_at_the_crowded_port: port 20000 of 127.0.0.1, where
//   nothing is while nobody's "one_port" sockets are at 20000 on their own
//   addresses (an agent whose port another user crowds).
// - Tool/held: the program udp-port-holder started and waited for, as the
//   script starts it (its start is most of it).
// - ProcNetUdp/read: one read of /proc/net/udp to its end, 64 KiB a call (the
//   kernel lists every UDP socket of the host; bash's line reads of the
//   file cost it far more, each read a walk from the table's start).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "other_user.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "socket_holder.h"
#include "tools/port_wait/port_wait.h"

extern char** environ;

namespace {

using Layout = bench::SocketHolder::Layout;

// The port of nobody's "one_port" sockets: below the host's ephemeral
// ports, so that none of the ports measured is given it.
constexpr std::uint16_t kCrowdedPort = 20000;

struct Host {
  int sockets;
  Layout layout;
  std::string name;
};

// Nobody's sockets of the host being measured, kept from one case to the
// next; false (the case skipped) when the run cannot play nobody or they
// could not all be bound.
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

// A UDP socket of this process on 127.0.0.1 at a port the host picks, as the
// agent holds its port; closed when dropped.
struct HeldPort {
  HeldPort() {
    platform::CreateUdpSocket(socket);
    platform::Bind(socket, {platform::kLoopbackAddress, 0});
    platform::Endpoint at;
    platform::LocalEndpoint(socket, at);
    port = at.port;
  }
  platform::Socket socket;
  std::uint16_t port = 0;
};

enum class Look { kHeld, kNobodyThere, kNobodyThereAtTheCrowdedPort };

void LookAtPort(benchmark::State& state, const Host& host, Look look) {
  if (!HoldFor(state, host)) return;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  const HeldPort held;
  std::uint16_t port = held.port;
  zlv::UdpPortHolder expected = zlv::UdpPortHolder::kListed;
  if (look == Look::kNobodyThere) {
    const HeldPort gone;  // given out and closed again: nothing is there now
    port = gone.port;
    expected = zlv::UdpPortHolder::kNobody;
  }
  if (look == Look::kNobodyThereAtTheCrowdedPort) {
    port = kCrowdedPort;
    expected = zlv::UdpPortHolder::kNobody;
  }
  const std::vector<std::uint32_t> pids = {static_cast<std::uint32_t>(::getpid())};
  long wrong = 0;
  for (auto _ : state)
    if (zlv::HolderOfUdpPort(*peers, port, pids, ::getuid()) != expected) ++wrong;
  if (wrong > 0) state.SkipWithError("the answer was not the one expected");
}

void ToolAtPort(benchmark::State& state, const Host& host) {
  if (!HoldFor(state, host)) return;
  const HeldPort held;
  const std::string tool = std::string(ZLV_BINARY_DIR) + "/tools/udp-port-holder";
  const std::string port = std::to_string(held.port);
  const std::string pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(port.c_str()), const_cast<char*>(pid.c_str()),
                  nullptr};
  long wrong = 0;
  for (auto _ : state) {
    pid_t child = -1;
    if (::posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("udp-port-holder could not be started (build its target)");
      return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++wrong;
  }
  if (wrong > 0) state.SkipWithError("the answer was not the one expected");
}

void ReadProcNetUdp(benchmark::State& state, const Host& host) {
  if (!HoldFor(state, host)) return;
  std::vector<char> buffer(64 * 1024);
  double bytes = 0;
  for (auto _ : state) {
    const int fd = ::open("/proc/net/udp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("/proc/net/udp cannot be read");
      return;
    }
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<double>(n);
    ::close(fd);
  }
  state.counters["bytes"] = state.iterations() > 0 ? bytes / static_cast<double>(state.iterations()) : 0;
}

const bool registered = [] {
  std::vector<Host> hosts = {{0, Layout::kSpread, "no_sockets"}};
  for (const int sockets : {3'000, 100'000})
    for (const Layout layout : {Layout::kSpread, Layout::kOnePort})
      hosts.push_back(
          {sockets, layout, std::to_string(sockets) + (layout == Layout::kSpread ? "_spread" : "_one_port")});
  const std::array<std::pair<const char*, Look>, 3> looks = {{
      {"held", Look::kHeld},
      {"nobody_there", Look::kNobodyThere},
      {"nobody_there_at_the_crowded_port", Look::kNobodyThereAtTheCrowdedPort},
  }};
  for (const Host& host : hosts) {
    for (const auto& [name, which] : looks)
      benchmark::RegisterBenchmark(("Look/" + std::string(name) + "/" + host.name).c_str(),
                                   [host, look = which](benchmark::State& state) { LookAtPort(state, host, look); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    benchmark::RegisterBenchmark(("Tool/held/" + host.name).c_str(),
                                 [host](benchmark::State& state) { ToolAtPort(state, host); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::internal::Benchmark* read =
        benchmark::RegisterBenchmark(("ProcNetUdp/read/" + host.name).c_str(),
                                     [host](benchmark::State& state) { ReadProcNetUdp(state, host); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    // A read beside 100,000 sockets takes seconds.
    if (host.sockets >= 100'000) read->Iterations(3);
  }
  return true;
}();

}  // namespace
