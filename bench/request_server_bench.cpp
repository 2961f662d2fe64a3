// The request server's speed as the console meets it: GetSystemstatus
// exchanges, one connection each, against a bare loopback exchange of the
// same sizes measured in the same run (the aim: "ratio" at least 0.9 of the
// bare rate), and the size and time of a GetZLVEvents reply for a day of
// 10,000 event lines; exchanges beside 32 silent connections, and 200
// clients at once; root's exchanges beside another user's Refresh flood, and
// the growth of the agent log and the audit file under another user's loops
// (connect and close, half frames, broken XML, GetSystemstatus, Refresh);
// root's exchanges while another user holds 100,000 UDP sockets and sends
// the session link a heartbeat every 100 ms.
//
// The agent's request server runs in this process on a temporary machine
// and install folder, on the real clock. Every case ends: an exchange without
// an answer within a minute fails its case (the run goes on to the next), and
// a piece of the agent that would end the process ends it with a message and
// a failure code.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/power/link_wire.h"
#include "agent/power/link/user_link.h"
#include "agent/requests/request_server.h"
#include "bench_machine.h"
#include "other_user.h"
#include "socket_holder.h"
#include "sprays.h"
#include "common/host_settings.h"
#include "common/log.h"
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

// One exchange with plain system calls, as a forked child of this threaded
// process may make it: connect, send, read until the close. False when no
// reply came (within kReplyDeadline); `busy` tells the busy reply.
bool RawExchange(std::uint16_t port, const std::string& frame, bool& busy) {
  thread_local char reply[65536];
  // "try after" in UTF-16LE: the busy reply's reason.
  static const char kBusy[] = {'t', 0, 'r', 0, 'y', 0, ' ', 0, 'a', 0, 'f', 0, 't', 0, 'e', 0, 'r', 0};
  busy = false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
  to.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  for (std::size_t sent = 0; ok && sent < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + sent, frame.size() - sent);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::size_t got = 0;
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReplyDeadline).count())) != 1) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, reply + std::min(got, sizeof reply - 4096), 4096);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || got == 0) return false;
  busy = ::memmem(reply, std::min(got, sizeof reply), kBusy, sizeof kBusy) != nullptr;
  return true;
}

// 200 consoles of one user at once, one request per connection: every one
// answered ("errors" 0) and the slowest but 1 % within 50 ms ("p99_ms").
// One user has at most kMaxQueuedPerUser requests waiting: the others are
// answered busy at once ("busy", of all 200 in each round, on average).
void BM_TwoHundredClientsAtOnce(benchmark::State& state) {
  constexpr int kClients = 200;
  const std::uint16_t port = Agent().port();
  std::vector<double> latencies;
  int errors = 0;
  std::atomic<int> busyReplies{0};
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
        bool busy = false;
        if (!RawExchange(port, StatusFrame(), busy)) ++failed;
        if (busy) ++busyReplies;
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
  state.counters["busy"] = static_cast<double>(busyReplies.load()) / static_cast<double>(state.iterations());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_TwoHundredClientsAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);


// ---------------------------------------------------------------------------
// Another user's flood of Refresh requests

double NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// `count` GetSystemstatus exchanges one after another, by a child that
// becomes `uid` (0: this process itself); their times in milliseconds, a
// negative one for an exchange without a reply.
std::vector<double> StatusTimes(std::uint16_t port, std::uint32_t uid, int count) {
  std::vector<double> times(static_cast<std::size_t>(count), -1.0);
  const auto measure = [&] {
    for (double& t : times) {
      bool busy = false;
      const double t0 = NowMs();
      if (RawExchange(port, StatusFrame(), busy) && !busy) t = NowMs() - t0;
    }
  };
  if (uid == 0) {
    measure();
    return times;
  }
  int out[2];
  if (::pipe(out) != 0) return times;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    measure();
    const char* bytes = reinterpret_cast<const char*>(times.data());
    for (std::size_t sent = 0, total = times.size() * sizeof(double); sent < total;) {
      const ssize_t n = ::write(out[1], bytes + sent, total - sent);
      if (n <= 0) ::_exit(101);
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  char* bytes = reinterpret_cast<char*>(times.data());
  for (std::size_t got = 0, total = times.size() * sizeof(double); got < total;) {
    const ssize_t n = ::read(out[0], bytes + got, total - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return times;
}

// `loops` children that become nobody, each running `step` over and over until
// Stop and counting what it did in N counters; Stop gives each counter's
// total over the children a second.
template <std::size_t N>
class NobodyLoops {
 public:
  using Counts = std::array<long, N>;

  NobodyLoops(const NobodyLoops&) = delete;
  NobodyLoops& operator=(const NobodyLoops&) = delete;
  template <class Step>  // void step(Counts& counts), run in each child
  NobodyLoops(const passwd& nobody, int loops, Step step) {
    if (::pipe(stop_) != 0 || ::pipe(results_) != 0) return;
    start_ = NowMs();
    for (int i = 0; i < loops; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(stop_[1]);
        ::close(results_[0]);
        if (::setgid(nobody.pw_gid) != 0 || ::setuid(nobody.pw_uid) != 0) ::_exit(100);
        Counts counts{};
        for (;;) {
          pollfd p{stop_[0], POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) break;  // the write end closed: stop
          step(counts);
        }
        if (::write(results_[1], counts.data(), sizeof counts) != sizeof counts) ::_exit(101);
        ::_exit(0);
      }
      children_.push_back(child);
    }
    ::close(stop_[0]);
    ::close(results_[1]);
  }
  // Ends the loops; each counter's total a second.
  std::array<double, N> Stop() {
    ::close(stop_[1]);
    const double seconds = (NowMs() - start_) / 1e3;
    std::array<double, N> total{};
    Counts counts{};
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (::read(results_[0], counts.data(), sizeof counts) != sizeof counts) break;
      for (std::size_t k = 0; k < N; ++k) total[k] += static_cast<double>(counts[k]);
    }
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    ::close(results_[0]);
    for (double& t : total) t /= seconds;
    return total;
  }

 private:
  int stop_[2] = {-1, -1};
  int results_[2] = {-1, -1};
  double start_ = 0;
  std::vector<pid_t> children_;
};

// `loops` children of nobody, each sending GetSystemDetails Refresh one
// exchange after another: served, busy and failed exchanges.
NobodyLoops<3> RefreshFlood(std::uint16_t port, const passwd& nobody, int loops) {
  const std::string frame = *zlv::EncodeFrame(RequestXml("GetSystemDetails", "<type>Refresh</type>"));
  return NobodyLoops<3>(nobody, loops, [port, &frame](NobodyLoops<3>::Counts& counts) {
    bool busy = false;
    if (!RawExchange(port, frame, busy)) ++counts[2];
    else ++counts[busy ? 1 : 0];
  });
}

// Root's (uid 0) or another uid's (1000, as the console user's) GetSystemstatus
// while nobody runs `loops` loops of GetSystemDetails Refresh, against the
// same without the flood in the same run: the aim is a median within 1 s
// ("flood_median_ms"); "unanswered" counts exchanges without a reply.
void BM_StatusBesideAnotherUsersRefreshFlood(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  constexpr int kMeasured = 20;
  const std::uint16_t port = Agent().port();
  const int loops = static_cast<int>(state.range(0));
  const auto uid = static_cast<std::uint32_t>(state.range(1));
  state.SetLabel(uid == 0 ? "root" : "another uid");
  std::vector<double> quiet, flooded;
  std::array<double, 3> flood{};
  int unanswered = 0;
  for (auto _ : state) {
    for (const double t : StatusTimes(port, uid, kMeasured)) t < 0 ? ++unanswered : (quiet.push_back(t), 0);
    NobodyLoops<3> refresh = RefreshFlood(port, *nobody, loops);
    // The flood fills its turns first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const double t : StatusTimes(port, uid, kMeasured)) t < 0 ? ++unanswered : (flooded.push_back(t), 0);
    const std::array<double, 3> got = refresh.Stop();
    for (std::size_t k = 0; k < 3; ++k) flood[k] += got[k] / static_cast<double>(state.max_iterations);
  }
  const auto at = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["quiet_median_ms"] = at(quiet, 0.5);
  state.counters["flood_median_ms"] = at(flooded, 0.5);
  state.counters["flood_p90_ms"] = at(flooded, 0.9);
  state.counters["flood_max_ms"] = at(flooded, 1.0);
  state.counters["refresh_served_per_s"] = flood[0];
  state.counters["refresh_busy_per_s"] = flood[1];
  state.counters["refresh_failed_per_s"] = flood[2];
  state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_StatusBesideAnotherUsersRefreshFlood)
    ->Args({8, 0})
    ->Args({100, 0})
    ->Args({100, 1000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// What another user's loops make the agent write

// What each of nobody's loops does over and over.
enum class Flood : std::int64_t {
  kConnectAndClose,  // connect and close at once
  kHalfFrame,        // send the first half of a GetSystemstatus frame and close
  kBrokenXml,        // a whole frame whose XML does not parse, and read the reply
  kStatus,           // GetSystemstatus exchanges
  kRefresh,          // GetSystemDetails Refresh exchanges (enough loops are answered busy)
};

const char* FloodName(Flood flood) {
  switch (flood) {
    case Flood::kConnectAndClose: return "connect and close";
    case Flood::kHalfFrame: return "half a frame and close";
    case Flood::kBrokenXml: return "broken XML";
    case Flood::kStatus: return "GetSystemstatus";
    case Flood::kRefresh: return "Refresh";
  }
  return "";
}

sockaddr_in RequestPort(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
  to.sin_port = htons(port);
  return to;
}

// `loops` children of nobody, each doing `flood` over and over. Counters: for
// exchanges the served, busy and unanswered ones; for the others the
// connections made (in the first).
NobodyLoops<3> FloodOf(Flood flood, std::uint16_t port, const passwd& nobody, int loops) {
  using Counts = NobodyLoops<3>::Counts;
  static const std::string broken =
      *zlv::EncodeFrame(platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>1"
                                              "</MessageId><operation>GetSystemstatus</operation></request>"));
  switch (flood) {
    case Flood::kConnectAndClose:
    case Flood::kHalfFrame: {
      const std::string_view half = flood == Flood::kHalfFrame
                                        ? std::string_view(StatusFrame()).substr(0, StatusFrame().size() / 2)
                                        : std::string_view();
      return NobodyLoops<3>(nobody, loops, [to = RequestPort(port), half](Counts& counts) mutable {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          ++counts[0];
          if (!half.empty() && ::write(fd, half.data(), half.size()) < 0) ++counts[2];
        }
        ::close(fd);
      });
    }
    case Flood::kBrokenXml:
    case Flood::kStatus: {
      const std::string& frame = flood == Flood::kBrokenXml ? broken : StatusFrame();
      return NobodyLoops<3>(nobody, loops, [port, &frame](Counts& counts) {
        bool busy = false;
        if (!RawExchange(port, frame, busy)) ++counts[2];
        else ++counts[busy ? 1 : 0];
      });
    }
    case Flood::kRefresh:
      return RefreshFlood(port, nobody, loops);
  }
  return NobodyLoops<3>(nobody, 0, [](Counts&) {});
}

// The agent's log writer with a count of what it is given: the bytes each line
// takes in the file ("Error 2026/03/02  08:00:00\t", the text, CR LF), so the
// growth is measured whole however often the log is moved aside meanwhile.
class CountingAgentLog final : public zlv::LogSink {
 public:
  void WriteLogLine(std::string_view text, int kind) override {
    constexpr std::size_t kStampAndLineEnd = 27 + 2;
    bytes_ += text.size() + kStampAndLineEnd;
    zlv::AgentLogSink().WriteLogLine(text, kind);
  }
  std::uintmax_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::uintmax_t> bytes_{0};
};

std::uintmax_t FileSize(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Today's audit file, as the agent names it.
fs::path TodaysAuditFile() {
  std::lock_guard lock(zlv::LogLock());
  return zlv::AuditFilePath(platform::Utf16ToUtf8(zlv::TheLogFiles().DayStamp.view()));
}

// Whether the agent log or its copy still holds `line`.
bool AgentLogHolds(const std::string& line) {
  for (const fs::path& path : {zlv::AgentLogPath(), zlv::AgentLogCopyPath()}) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

// Nobody's `loops` loops of one kind (range 0: Flood, range 1: loops) for
// range 2 seconds against the agent's request server with its log writer
// installed. Before the loops the agent writes a line of its own, as its
// start and its errors are; "own_line_kept" says whether the log or its copy
// still holds it afterwards. Counters: the agent log's and the audit file's
// growth in bytes a second and in all, the steps of the loops a second.
void BM_AgentFilesUnderAnotherUsersLoops(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  const auto flood = static_cast<Flood>(state.range(0));
  const int loops = static_cast<int>(state.range(1));
  const std::chrono::seconds period{state.range(2)};
  state.SetLabel(FloodName(flood));
  const std::uint16_t port = Agent().port();
  zlv::LogSink* previous = zlv::CurrentLogSink();
  CountingAgentLog log;
  zlv::SetLogSink(&log);
  double logBytes = 0, auditBytes = 0, seconds = 0;
  std::array<double, 3> steps{};
  int ownLinesKept = 0;
  for (auto _ : state) {
    // Whatever earlier cases left unread is taken in before this one's figures begin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string own = platform::FormatC("The agent's own line before %s, run %lld", FloodName(flood),
                                              static_cast<long long>(state.iterations()));
    zlv::LogInfo("%s", own.c_str());
    const std::uintmax_t logBefore = log.bytes();
    const fs::path audit = TodaysAuditFile();
    const std::uintmax_t auditBefore = FileSize(audit);
    const double t0 = NowMs();
    NobodyLoops<3> loopsRunning = FloodOf(flood, port, *nobody, loops);
    std::this_thread::sleep_for(period);
    const std::array<double, 3> got = loopsRunning.Stop();
    // What the agent still had to read of the loops is written within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    seconds += (NowMs() - t0) / 1e3;
    logBytes += static_cast<double>(log.bytes() - logBefore);
    auditBytes += static_cast<double>(FileSize(audit) - auditBefore);
    for (std::size_t k = 0; k < got.size(); ++k) steps[k] += got[k] / static_cast<double>(state.max_iterations);
    ownLinesKept += AgentLogHolds(own) ? 1 : 0;
  }
  zlv::SetLogSink(previous);
  state.counters["log_bytes_per_s"] = logBytes / seconds;
  state.counters["audit_bytes_per_s"] = auditBytes / seconds;
  state.counters["log_bytes"] = logBytes / static_cast<double>(state.iterations());
  state.counters["audit_bytes"] = auditBytes / static_cast<double>(state.iterations());
  state.counters["served_or_connected_per_s"] = steps[0];
  state.counters["busy_per_s"] = steps[1];
  state.counters["failed_per_s"] = steps[2];
  state.counters["own_lines_kept"] = ownLinesKept;
}
BENCHMARK(BM_AgentFilesUnderAnotherUsersLoops)
    ->Args({static_cast<std::int64_t>(Flood::kConnectAndClose), 1, 10})
    ->Args({static_cast<std::int64_t>(Flood::kConnectAndClose), 4, 10})
    ->Args({static_cast<std::int64_t>(Flood::kHalfFrame), 10, 30})
    ->Args({static_cast<std::int64_t>(Flood::kBrokenXml), 4, 30})
    ->Args({static_cast<std::int64_t>(Flood::kStatus), 4, 30})
    ->Args({static_cast<std::int64_t>(Flood::kRefresh), 100, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Beside another user's many UDP sockets

// The agent's session link beside the request server, for the rest of the
// run (the agent's stop ends both: LinkAtExit).
class LinkBeside {
 public:
  LinkBeside() {
    port_ = bench::FreeLoopbackPort(true);
    zlv::LiveHostsettings().Update([&](zlv::Hostsettings& h) { h.UDPPort = platform::Utf8ToUtf16(std::to_string(port_)); });
    thread_ = std::thread(zlv::IdletimeTracking);
    const auto deadline = Clock::now() + kReplyDeadline;
    while (!zlv::LinkBound()) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "benchmark ended: the agent's session link did not bind port %u\n",
                     static_cast<unsigned>(port_));
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::uint16_t port() const { return port_; }
  void Stop() {
    zlv::Events().StopEvent.Set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
};

LinkBeside& Link() {
  Agent();  // first: the request server's end follows the link's
  static LinkBeside* link = new LinkBeside;  // ended by LinkAtExit
  return *link;
}

// Ends the link when the process ends, before what it uses is destroyed:
// made once the link has served a whole case, so that every record of the
// agent's that its threads use was made before it, and is destroyed after
// it (statics end in the reverse order of their making).
struct LinkAtExit {
  ~LinkAtExit() { Link().Stop(); }
};

// Root's exchanges, quiet and beside another user's traffic (milliseconds
// each), as the benchmarks beside such traffic report them.
void ReportRootsExchanges(benchmark::State& state, const std::vector<double>& quiet, const std::vector<double>& beside,
                          double unanswered) {
  const auto at = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["quiet_median_ms"] = at(quiet, 0.5);
  state.counters["beside_median_ms"] = at(beside, 0.5);
  state.counters["beside_p90_ms"] = at(beside, 0.9);
  state.counters["beside_max_ms"] = at(beside, 1.0);
  state.counters["beside_within_1s"] =
      static_cast<double>(std::count_if(beside.begin(), beside.end(), [](double t) { return t <= 1000; }));
  state.counters["unanswered"] = unanswered;
}

// Root's GetSystemstatus, 20 exchanges, while nobody holds 100,000 UDP
// sockets on the loopback network, all at one port (argument 0) or each at
// a port of its own (argument 1), and sends the agent's session link one
// heartbeat of its own every 100 ms from one of them, a quarter of a second
// apart; against the same without the holder in the same run (one after
// another). The aim: every exchange within 1 s.
void BM_RootsStatusBesideAHolderOfManySockets(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  constexpr int kMeasured = 20;
  constexpr int kHeldSockets = 100'000;
  const auto layout = state.range(0) == 0 ? bench::SocketHolder::Layout::kOnePort : bench::SocketHolder::Layout::kSpread;
  state.SetLabel(layout == bench::SocketHolder::Layout::kOnePort ? "one port" : "spread over ports");
  const std::uint16_t port = Agent().port();
  const std::uint16_t linkPort = Link().port();
  std::vector<double> quiet, beside;
  int unanswered = 0, held = 0;
  for (auto _ : state) {
    for (const double t : StatusTimes(port, 0, kMeasured)) t < 0 ? ++unanswered : (quiet.push_back(t), 0);
    const std::string heartbeat =
        zlv::BuildEventDatagram(zlv::LinkEvent::Interrupt, 0, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    bench::SocketHolder holder(*nobody, kHeldSockets, layout, bench::FreeLoopbackPort(true),
                               {heartbeat, {platform::kLoopbackAddress, linkPort}});
    held = holder.held();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the heartbeats under way
    // A quarter of a second apart, so that they meet the link at any point of its work.
    for (int i = 0; i < kMeasured; ++i) {
      for (const double t : StatusTimes(port, 0, 1)) t < 0 ? ++unanswered : (beside.push_back(t), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  static const LinkAtExit end;
  state.counters["held_sockets"] = held;
  ReportRootsExchanges(state, quiet, beside, unanswered);
}
BENCHMARK(BM_RootsStatusBesideAHolderOfManySockets)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Root's GetSystemstatus, 20 exchanges a quarter of a second apart, while
// nobody sprays the agent's session link (beside the request server) with
// heartbeats of its own, each from a new socket closed at once: one of the
// spray cases of udp_link_bench's BM_ConsoleUserBesideAnotherUsersTraffic
// (the argument, its index in bench::kOthersTraffic): 15,000, 20,000 and
// 50,000 a second from 127.0.0.1, or from 20 addresses at 30,000 a second,
// as fast as one process or four send them. Reported besides: what the
// spray reached a second, and this process's share of one core meanwhile
// (the request server and the link; the spray's children not counted). The
// aim: every exchange within 1 s.
void BM_RootsStatusBesideAnotherUsersSpray(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  const bench::OthersTraffic& traffic = bench::kOthersTraffic[state.range(0)];
  if (traffic.heldSockets > 0 || traffic.spreadSockets > 0 || traffic.slotSharingSendersPerSecond > 0) {
    state.SkipWithError("a case of sockets held, not a spray");
    return;
  }
  constexpr int kMeasured = 20;
  const std::uint16_t port = Agent().port();
  const std::uint16_t linkPort = Link().port();
  std::vector<double> quiet, beside;
  int unanswered = 0;
  double agentShare = 0;
  bench::OthersSent sent;
  for (auto _ : state) {
    for (const double t : StatusTimes(port, 0, kMeasured)) t < 0 ? ++unanswered : (quiet.push_back(t), 0);
    const std::string heartbeat =
        zlv::BuildEventDatagram(zlv::LinkEvent::Interrupt, 0, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    bench::OthersSenders senders(*nobody, linkPort, heartbeat, traffic, {});
    if (!senders.started()) {
      state.SkipWithError("no child");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the spray under way
    const double cpuFrom = bench::ProcessCpuSeconds();
    const auto wallFrom = Clock::now();
    // A quarter of a second apart, so that they meet the link at any point of its work.
    for (int i = 0; i < kMeasured; ++i) {
      for (const double t : StatusTimes(port, 0, 1)) t < 0 ? ++unanswered : (beside.push_back(t), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    agentShare = (bench::ProcessCpuSeconds() - cpuFrom) / std::chrono::duration<double>(Clock::now() - wallFrom).count();
    sent = senders.Stop();
  }
  static const LinkAtExit end;
  state.SetLabel(traffic.name);
  ReportRootsExchanges(state, quiet, beside, unanswered);
  state.counters["agent_cpu_pct"] = agentShare * 100;
  state.counters["new_senders_per_s"] = sent.newSenders;
  state.counters["senders_cpu_pct"] = sent.cpuShare * 100;
}
// The spray cases of bench::kOthersTraffic: 11 to 13 from 127.0.0.1, 14 to
// 16 from 20 addresses.
BENCHMARK(BM_RootsStatusBesideAnotherUsersSpray)
    ->DenseRange(11, 16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
