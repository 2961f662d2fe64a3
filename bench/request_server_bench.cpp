// The request server's speed as the console meets it: GetSystemstatus
// exchanges, one connection each, against a bare loopback exchange of the
// same sizes measured in the same run (the aim: "ratio" at least 0.9 of the
// bare rate), and the size and time of a GetZLVEvents reply for a day of
// 10,000 event lines; exchanges beside 32 silent connections, and 200
// clients at once.
//
// The agent's request server runs in this process on a temporary machine
// and install folder, on the real clock. Every case ends: an exchange without
// an answer within a minute fails its case (the run goes on to the next), and
// a piece of the agent that would end the process ends it with a message and
// a failure code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/requests/request_server.h"
#include "bench_machine.h"
#include "common/host_settings.h"
#include "common/request_frame.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventLines = 10'000;

std::u16string RequestXml(std::string_view operation, std::string_view body = {}) {
  return platform::Utf8ToUtf16(
      "<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>6f1c2a9e-0b7d-4c1e-9a53-2d1f0e8b7c44"
      "</MessageId><operation>" + std::string(operation) + "</operation>" + std::string(body) + "</request></zlvp>");
}

// A peer that has not answered within this long has failed the exchange: a
// benchmark never waits for ever on a server that lost a connection.
constexpr std::chrono::seconds kReplyDeadline{60};

// Sends `request` on a new connection and reads until the peer closes;
// the bytes received (0: no connection, or no answer in time).
std::size_t ExchangeBytes(std::uint16_t port, std::string_view request) {
  platform::Socket socket;
  if (platform::ConnectTcp({platform::kLoopbackAddress, port}, socket) != platform::kErrorSuccess) return 0;
  platform::SetNoDelay(socket);
  std::size_t sent = 0;
  platform::SendAll(socket, request, sent);
  thread_local std::string chunk(65536, '\0');
  std::size_t total = 0;
  for (;;) {
    if (platform::WaitReadable(socket.fd(), platform::SystemClock(), kReplyDeadline) != platform::WaitResult::kReady)
      return 0;
    std::size_t n = 0;
    if (platform::Receive(socket, chunk, n) != platform::kErrorSuccess || n == 0) break;
    total += n;
  }
  return total;
}

// Ends the benchmark's run as failed, with `what`, when an exchange brought nothing.
bool Failed(benchmark::State& state, std::size_t bytes, const char* what) {
  if (bytes != 0) return false;
  state.SkipWithError(what);
  return true;
}

// A server that takes `requestBytes`, answers `replyBytes` and closes: the
// same traffic as an exchange with the agent, without the agent's work.
class BareServer {
 public:
  BareServer(std::size_t requestBytes, std::size_t replyBytes) : reply_(replyBytes, 'r'), request_(requestBytes) {
    platform::CreateTcpSocket(listener_);
    platform::SetReuseAddress(listener_);
    platform::Bind(listener_, {platform::kLoopbackAddress, 0});
    platform::Listen(listener_, 10);
    platform::Endpoint at;
    platform::LocalEndpoint(listener_, at);
    port_ = at.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BareServer() {
    stopping_ = true;
    // The shutdown wakes a waiting accept even when no connection can be made.
    platform::ShutdownBoth(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    std::string buffer(request_, '\0');
    while (!stopping_) {
      platform::Socket connection;
      platform::Endpoint peer;
      if (platform::Accept(listener_, connection, peer) != platform::kErrorSuccess) {
        if (stopping_) break;
        continue;
      }
      platform::SetNoDelay(connection);
      std::size_t got = 0;
      while (got < request_) {
        std::size_t n = 0;
        if (platform::Receive(connection, std::span<char>(buffer.data() + got, request_ - got), n) !=
                platform::kErrorSuccess ||
            n == 0)
          break;
        got += n;
      }
      std::size_t sent = 0;
      platform::SendAll(connection, reply_, sent);
    }
  }

  platform::Socket listener_;
  std::string reply_;
  std::size_t request_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The agent's request server on a machine of its own, for the whole run.
class AgentServer {
 public:
  AgentServer() {
    zlv::Hostsettings host;
    port_ = bench::FreeLoopbackPort(false);
    host.TCPPort = platform::Utf8ToUtf16(std::to_string(port_));
    zlv::LiveHostsettings().Set(host);
    WriteDay();
    thread_ = std::thread(zlv::CheckingSocketRequest);
    const auto deadline = Clock::now() + kReplyDeadline;
    while (zlv::TheRequestServer().BoundPort != port_) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "benchmark ended: the agent's request server did not listen on port %u\n",
                     static_cast<unsigned>(port_));
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~AgentServer() {
    zlv::Events().StopEvent.Set();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // A past day of the events file with kEventLines lines.
  static constexpr const char* kDay = "01152026";

 private:
  void WriteDay() const {
    std::ofstream out(machine_.install() / "dat" / (std::string("ZLVEvents") + kDay + ".txt"), std::ios::binary);
    for (std::size_t i = 0; i < kEventLines; ++i) {
      const unsigned seconds = static_cast<unsigned>(i * 8);
      out << "\r\n" << (i % 2 == 0 ? "Istime" : "Ietime") << " # "
          << platform::FormatC("2026/01/15 %02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    }
  }

  bench::BenchMachine machine_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

AgentServer& Agent() {
  static AgentServer agent;
  return agent;
}

const std::string& StatusFrame() {
  static const std::string frame = *zlv::EncodeFrame(RequestXml("GetSystemstatus"));
  return frame;
}

void BM_GetSystemstatusExchange(benchmark::State& state) {
  const std::uint16_t port = Agent().port();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = ExchangeBytes(port, StatusFrame());
    if (Failed(state, bytes, "an exchange with the agent brought no reply")) break;
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetSystemstatusExchange)->UseRealTime();

void BM_BareLoopbackExchange(benchmark::State& state) {
  const std::size_t replyBytes = ExchangeBytes(Agent().port(), StatusFrame());
  if (Failed(state, replyBytes, "an exchange with the agent brought no reply")) return;
  BareServer bare(StatusFrame().size(), replyBytes);
  for (auto _ : state) {
    if (Failed(state, ExchangeBytes(bare.port(), StatusFrame()), "a bare exchange brought no reply")) break;
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLoopbackExchange)->UseRealTime();

// Both in turn in one loop, so that they meet the same machine load: the
// agent's rate over the bare one.
void BM_AgentAgainstBare(benchmark::State& state) {
  const std::size_t replyBytes = ExchangeBytes(Agent().port(), StatusFrame());
  if (Failed(state, replyBytes, "an exchange with the agent brought no reply")) return;
  BareServer bare(StatusFrame().size(), replyBytes);
  Clock::duration agentTime{}, bareTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::size_t agentBytes = ExchangeBytes(Agent().port(), StatusFrame());
    const auto t1 = Clock::now();
    const std::size_t bareBytes = ExchangeBytes(bare.port(), StatusFrame());
    const auto t2 = Clock::now();
    if (Failed(state, agentBytes, "an exchange with the agent brought no reply") ||
        Failed(state, bareBytes, "a bare exchange brought no reply"))
      break;
    agentTime += t1 - t0;
    bareTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double agentRate = n / std::chrono::duration<double>(agentTime).count();
  const double bareRate = n / std::chrono::duration<double>(bareTime).count();
  state.counters["agent_per_s"] = agentRate;
  state.counters["bare_per_s"] = bareRate;
  state.counters["ratio"] = agentRate / bareRate;
}
BENCHMARK(BM_AgentAgainstBare)->UseRealTime();

void BM_GetZLVEventsTenThousandLines(benchmark::State& state) {
  const std::string frame =
      *zlv::EncodeFrame(RequestXml("GetZLVEvents", std::string("<fordate>") + AgentServer::kDay + "</fordate>"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = ExchangeBytes(Agent().port(), frame);
    if (Failed(state, bytes, "an exchange with the agent brought no reply")) break;
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["lines"] = static_cast<double>(kEventLines);
}
BENCHMARK(BM_GetZLVEventsTenThousandLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// Exchanges while 32 peers hold connections open and send nothing, against
// the same exchanges without them, in one loop: the silent peers must not
// slow the console ("ratio" at least 0.9).
void BM_ExchangesBesideSilentConnections(benchmark::State& state) {
  constexpr int kSilent = 32;
  constexpr int kExchanges = 100;
  const std::uint16_t port = Agent().port();
  Clock::duration plainTime{}, besideTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) ExchangeBytes(port, StatusFrame());
    const auto t1 = Clock::now();
    std::vector<platform::Socket> silent(kSilent);
    for (platform::Socket& s : silent) platform::ConnectTcp({platform::kLoopbackAddress, port}, s);
    // Behind them in the backlog: once it is answered, all are being read.
    ExchangeBytes(port, StatusFrame());
    const auto t2 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) ExchangeBytes(port, StatusFrame());
    const auto t3 = Clock::now();
    plainTime += t1 - t0;
    besideTime += t3 - t2;
    // Their closes are taken in before the next plain phase begins.
    silent.clear();
    ExchangeBytes(port, StatusFrame());
  }
  const double n = static_cast<double>(state.iterations()) * kExchanges;
  const double plainRate = n / std::chrono::duration<double>(plainTime).count();
  const double besideRate = n / std::chrono::duration<double>(besideTime).count();
  state.counters["plain_per_s"] = plainRate;
  state.counters["beside_32_silent_per_s"] = besideRate;
  state.counters["ratio"] = besideRate / plainRate;
}
BENCHMARK(BM_ExchangesBesideSilentConnections)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200 consoles at once, one request per connection: every one answered
// ("errors" 0) and the slowest but 1 % within 50 ms ("p99_ms").
void BM_TwoHundredClientsAtOnce(benchmark::State& state) {
  constexpr int kClients = 200;
  const std::uint16_t port = Agent().port();
  std::vector<double> latencies;
  int errors = 0;
  for (auto _ : state) {
    std::vector<double> ms(kClients, 0.0);
    std::atomic<int> failed{0};
    std::latch start(kClients);
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // All start together, without spinning on the processors the server needs.
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        if (ExchangeBytes(port, StatusFrame()) == 0) ++failed;
        ms[static_cast<std::size_t>(c)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      });
    }
    for (std::thread& t : clients) t.join();
    errors += failed.load();
    latencies.insert(latencies.end(), ms.begin(), ms.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["errors"] = errors;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_TwoHundredClientsAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
