// The session link's endpoint under the load of 50 sessions (the users table
// holds 52): each sends, in rounds, a heartbeat or an idle report and waits
// for its acknowledgement. Reports the datagrams handled per second and the
// 99th percentile of the time from a datagram's send to its acknowledgement.
//
// The endpoint runs in this process with the host's UDP socket on a machine
// and install folder of its own, on the real clock; the idle policy is left
// out (each fresh idle report is counted instead), so the link is what is
// measured: parsing, the peer-owner check, the users table and the answer.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/power_state.h"
#include "agent/power/link_wire.h"
#include "agent/power/user_link.h"
#include "bench_machine.h"
#include "common/host_settings.h"
#include "platform/net.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kSessions = 50;
constexpr int kRoundsPerIteration = 20;

class LinkEndpoint {
 public:
  LinkEndpoint() {
    port_ = bench::FreeLoopbackPort(true);
    zlv::Hostsettings host;
    host.UDPPort = platform::Utf8ToUtf16(std::to_string(port_));
    zlv::LiveHostsettings().Set(host);
    zlv::TheLinkHooks().processmain = [this](std::int64_t) { idleReports_.fetch_add(1); };
    thread_ = std::thread(zlv::IdletimeTracking);
    while (zlv::TheLinkState().Bound != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LinkEndpoint() {
    zlv::Events().StopEvent.Set();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  long idleReports() const { return idleReports_.load(); }

 private:
  bench::BenchMachine machine_;
  std::uint16_t port_ = 0;
  std::atomic<long> idleReports_{0};
  std::thread thread_;
};

struct Session {
  platform::Socket socket;
  platform::Endpoint local;
  std::string name;
};

void BM_HeartbeatsAndIdleReports(benchmark::State& state) {
  LinkEndpoint endpoint;
  std::vector<Session> sessions(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    Session& s = sessions[static_cast<std::size_t>(i)];
    platform::CreateUdpSocket(s.socket);
    platform::Bind(s.socket, {platform::kLoopbackAddress, 0});
    platform::LocalEndpoint(s.socket, s.local);
    s.name = "user" + std::to_string(i);
    // Registered as their logins would (a login pauses a second for the brightness).
    zlv::ThePowerControlState().Users.Register(platform::Utf8ToUtf16(s.name), s.local.port, 0);
  }
  const platform::Endpoint agent{platform::kLoopbackAddress, endpoint.port()};
  std::vector<double> latencies;
  std::vector<Steady::time_point> sentAt(kSessions);
  std::vector<pollfd> fds(kSessions);
  long datagrams = 0;
  long lost = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    const auto start = Steady::now();
    for (int r = 0; r < kRoundsPerIteration; ++r, ++round) {
      const platform::LocalTime now = zlv::AgentClock().Now();
      for (int i = 0; i < kSessions; ++i) {
        Session& s = sessions[static_cast<std::size_t>(i)];
        // Half the sessions report idle minutes, half send heartbeats, swapping each round.
        const bool idle = (i + round) % 2 == 0;
        const std::string text = zlv::FormatEventDatagram(idle ? zlv::LinkEvent::IdleTime : zlv::LinkEvent::Interrupt,
                                                          now, idle ? "3" : s.name);
        sentAt[static_cast<std::size_t>(i)] = Steady::now();
        platform::SendDatagram(s.socket, agent, std::span<const char>(text.c_str(), text.size() + 1));
        fds[static_cast<std::size_t>(i)] = {s.socket.fd(), POLLIN, 0};
      }
      int pending = kSessions;
      while (pending > 0) {
        if (::poll(fds.data(), fds.size(), 2000) <= 0) {
          lost += pending;
          break;
        }
        const auto at = Steady::now();
        for (int i = 0; i < kSessions; ++i) {
          pollfd& fd = fds[static_cast<std::size_t>(i)];
          if (fd.fd < 0 || (fd.revents & POLLIN) == 0) continue;
          std::array<char, 16> answer{};
          std::size_t received = 0;
          platform::Endpoint from;
          platform::ReceiveDatagram(sessions[static_cast<std::size_t>(i)].socket, answer, received, from);
          latencies.push_back(std::chrono::duration<double, std::micro>(at - sentAt[static_cast<std::size_t>(i)]).count());
          fd.fd = -1;
          --pending;
          ++datagrams;
        }
      }
    }
    seconds += std::chrono::duration<double>(Steady::now() - start).count();
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["datagrams_per_s"] = seconds > 0 ? static_cast<double>(datagrams) / seconds : 0;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["unanswered"] = static_cast<double>(lost);
  state.counters["idle_reports_handled"] = static_cast<double>(endpoint.idleReports());
}
BENCHMARK(BM_HeartbeatsAndIdleReports)->Unit(benchmark::kMillisecond)->Iterations(25)->UseRealTime();

}  // namespace
