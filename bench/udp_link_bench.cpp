// The session link's endpoint, in this process with the host's UDP socket on
// a machine and install folder of its own, on the real clock; the idle policy
// is left out (each fresh idle report is recorded instead), so the link is
// what is measured: parsing, the peer-owner check, the users table, the
// answer and the actors' pacing.
//
// BM_HeartbeatsAndIdleReports: 50 sessions (the users table holds 52) each
// send, in rounds, a heartbeat or an idle report and wait for its
// acknowledgement: the datagrams handled per second and the 99th percentile
// of the time from a datagram's send to its acknowledgement.
//
// BM_ConsoleUserAfterAnotherUsersBurst (run as root: the burst comes from a
// child that runs as "nobody"): another user sends 2,000 datagrams as fast as
// it can (junk, oversized ones, its own valid heartbeats and idle reports, or
// claims in other users' names); then the console user's program (root's
// socket, which answers the agent's commands as the companion does) sends a
// heartbeat and an idle report: the time to the heartbeat's acknowledgement
// and to the idle report's run of the idle policy.
//
// BM_ConsoleUserUnderAnotherUsersWellFormedFlood (run as root: the flood
// comes from a child that runs as "nobody"): another user sends its own
// well-formed, fresh heartbeats from kFloodSockets sockets for the whole
// measurement, as fast as it can (argument 0) or at the given rate a second;
// meanwhile the console user's program (root's socket, which answered its
// login's commands as the companion does) sends a heartbeat every 100 ms and
// waits for its acknowledgement: the median and slowest acknowledgement, the
// heartbeats left unanswered for 5 s, and the rate the flood reached.
//
// BM_ConsoleUserLogsInDuringASpray (run as root: the spray comes from six
// children that run as "nobody"): each child sends well-formed heartbeats as
// fast as it can, each from a new socket (a new port every datagram); a
// program of the console user (an account other than root, seated at the
// console) starts during the spray and logs in as the companion does (its
// socket bound by its first send, the login sent until acknowledged: a 10 s
// wait, a 5 s pause), five programs one after another, each given 30 s; the
// last one answers its login's two commands (the brightness) as the
// companion does and then sends 20 heartbeats, 100 ms apart, each waiting up
// to 10 s. Reported: the logins answered (within 2 s, and in all), their
// median and slowest time, the seconds until the last login's commands were
// answered, the heartbeats acknowledged with their median and slowest delay,
// the agent's share of one core over the logins, the commands and the
// heartbeats, the dumps of the host's UDP sockets and the exact owner
// lookups the agent asked of the kernel a second meanwhile, and the rate the
// spray reached.
// Argument 1: the same while nobody also holds 100,000 UDP sockets at one
// port (so that no dump may be taken).
//
// BM_ConsoleUserBesideAHolderOfManySockets (run as root: the holder's
// children run as "nobody"): another user holds 100,000 UDP sockets on the
// loopback network, all at one port (argument 0) or each at a port of its
// own (argument 1), and sends one heartbeat every 100 ms from one of them;
// meanwhile programs of the console user (an account other than root,
// seated at the console) start one after another and log in as the
// companion does, twenty in all, each given one send and its 10 s wait; the
// last answers its login's two commands, then sends 20 heartbeats, 100 ms
// apart, and is sent 10 lock commands (mode 2, as the console's LockScreen
// sends them), each of which it acknowledges. Reported: the logins answered
// within 2 s and in all, their median and slowest time, the seconds until
// the last login's commands were answered, the heartbeats acknowledged, the
// commands answered with their median and slowest time, the agent's share of
// one core over all of it, and the dumps and exact lookups it asked of the
// kernel a second.
//
// BM_ConsoleUserBesideAnotherUsersTraffic (run as root: the other user's
// processes run as "nobody"): one case of another user's doings each
// (kOthersTraffic: sockets it holds, at port 20000 on addresses of their own
// or on every address, or spread over ports; heartbeats of its own sent by
// one process, each from a new socket, from 16 long-lived sockets at 100 a
// second each, or from new sockets at 127.100.x.y bound to the ports whose
// lookups walk the kernel's slot of port 20000; or each from a new socket
// bound to one of 20 addresses, 127.20.0.1 to 127.20.0.20, at a port the
// host picks, at a given rate or as fast as one or four processes can send
// them); meanwhile twenty programs
// of the console user (an account other than root, seated at the console)
// start one after another and log in as the companion does, each given one
// send and its 10 s wait; the last answers its login's two commands, then
// sends 20 heartbeats, 100 ms apart, each waiting up to 10 s. Reported: the
// logins answered within 2 s and within 10 s, their median and slowest
// time, the heartbeats acknowledged, the agent's share of one core over the
// logins and heartbeats, the dumps and exact lookups it asked of the kernel
// a second, this process's resident size and its peak, and what the other
// user's process reached (its senders a second, its share of a core).
//
// BM_SweptIdleReportAndTheConsoleUsersNewProgram (run as root): another
// user ("nobody") holds 3,000 UDP sockets and sends one report of 45 idle
// minutes from every free port of the host's ephemeral range on 127.0.0.1,
// each socket closed at once; 3 s later a new program of the console user
// (whose earlier program had logged in and ended) starts and logs in as the
// companion does, most likely at one of those ports, and answers its
// commands; for 90 s after the sweep the idle policy's record is watched
// for a run with 45 minutes, which only the console user's report (or
// root's) reaches: whether the agent acted on the swept report as the
// console user's, in each of three sweeps, and how soon.
//
// BM_OthersWhileASilentProgramIsWaitedOn: the console user's program, once
// it has answered its login's commands, is silent while a brightness command
// waits for it; another program's input after idle (three times) and a
// third program's user-name query are answered meanwhile (the slowest answer
// is reported), and the same command raised twice more is sent once more,
// for both callers, with one wait for its answer.
//
// BM_ConsoleUserBesideSixFloodingProcesses (run as root: the floods come
// from six children that run as "nobody"): each child sends its own
// well-formed heartbeats as fast as it can, from one socket (argument 0) or
// from a new socket every 4 datagrams (argument 4: each new sender costs the
// agent a look at its owner); meanwhile the console user's program (root's
// socket, logged in before the floods began, its login's commands answered
// as the companion does) sends 20 heartbeats, 100 ms
// apart, each waiting up to 10 s for its acknowledgement as the companion
// does: the heartbeats acknowledged, their median and slowest delay, the
// agent's share of one core over the measurement (getrusage of this process,
// which runs the endpoint; the children are not counted) and the rate the
// floods reached together.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "agent/power/idle_policy.h"
#include "agent/power/link_wire.h"
#include "agent/power/link/user_link.h"
#include "bench_machine.h"
#include "other_user.h"
#include "socket_holder.h"
#include "sprays.h"
#include "common/host_settings.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/session.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kSessions = 50;
constexpr int kRoundsPerIteration = 20;

// The companion's datagram (without its NUL) for a payload as it reads on
// the wire: the text of a text kind, the decimal number of the others.
std::string SessionEvent(int kind, const platform::LocalTime& stamp, std::string_view payload) {
  return zlv::EventCarriesText(kind) ? zlv::BuildEventDatagram(kind, 0, stamp, payload)
                                     : zlv::BuildEventDatagram(kind, std::stoi(std::string(payload)), stamp, "");
}

class LinkEndpoint {
 public:
  LinkEndpoint() {
    port_ = bench::FreeLoopbackPort(true);
    zlv::Hostsettings host;
    host.UDPPort = platform::Utf8ToUtf16(std::to_string(port_));
    zlv::LiveHostsettings().Set(host);
    zlv::SetIdleDecider(&decider_);
    thread_ = std::thread(zlv::IdletimeTracking);
    while (!zlv::LinkBound()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LinkEndpoint() {
    zlv::Events().StopEvent.Set();
    thread_.join();
    zlv::SetIdleDecider(nullptr);
  }
  std::uint16_t port() const { return port_; }
  long idleReports() const { return idleReports_.load(); }
  // How many times the idle policy has run with `minutes` so far.
  long RunsOf(std::int64_t minutes) {
    std::lock_guard lock(runsMutex_);
    return std::count_if(runs_.begin(), runs_.end(), [&](const auto& run) { return run.first == minutes; });
  }
  // When the idle policy ran with `minutes`; none within `limit`.
  std::optional<Steady::time_point> RunOf(std::int64_t minutes, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(runsMutex_);
        for (const auto& [m, at] : runs_)
          if (m == minutes) return at;
      }
      if (Steady::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // Counts the reports handed to the idle policy and when each came, in
  // place of the policy.
  class RunRecorder final : public zlv::IdleDecider {
   public:
    explicit RunRecorder(LinkEndpoint& endpoint) : endpoint_(endpoint) {}
    void Decide(std::int64_t minutes, const std::optional<zlv::ReplyTo>&) override {
      endpoint_.idleReports_.fetch_add(1);
      std::lock_guard lock(endpoint_.runsMutex_);
      endpoint_.runs_.push_back({minutes, Steady::now()});
    }

   private:
    LinkEndpoint& endpoint_;
  };

  bench::BenchMachine machine_;
  RunRecorder decider_{*this};
  std::uint16_t port_ = 0;
  std::atomic<long> idleReports_{0};
  std::mutex runsMutex_;
  std::vector<std::pair<std::int64_t, Steady::time_point>> runs_;
  std::thread thread_;
};

struct Session {
  platform::Socket socket;
  platform::Endpoint local;
  std::string name;
};

// A session program's socket of this process. Unless told to answer the
// agent's commands, it reads only when asked, and a command the agent sends
// it waits unread (a program that does not answer).
class Peer {
 public:
  explicit Peer(std::uint16_t agentPort) : agent_{platform::kLoopbackAddress, agentPort} {
    platform::CreateUdpSocket(socket_);
    // Every address, as the companion's socket is bound by its first send.
    platform::Bind(socket_, {0, 0});
    platform::LocalEndpoint(socket_, local_);
    local_.address = platform::kLoopbackAddress;
  }
  ~Peer() { StopAnsweringCommands(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::uint16_t port() const { return local_.port; }
  void Send(int kind, std::string_view payload) {
    const std::string text = SessionEvent(kind, zlv::AgentClock().Now(), payload);
    platform::SendDatagram(socket_, agent_, std::span<const char>(text.c_str(), text.size() + 1));
  }
  // From now on every command of the agent is acknowledged (Ack 25) as it
  // comes, as the companion's receive thread does (a login, for one, brings
  // the working brightness twice); what else comes (the acknowledgements of
  // this program's reports) is kept for Receive.
  void AnswerCommands() {
    answering_.store(true);
    answerer_ = std::thread([this] { ServeCommands(); });
  }
  // From now on commands go unanswered (the program falls silent).
  void StopAnsweringCommands() {
    if (!answerer_.joinable()) return;
    answering_.store(false);
    answerer_.join();
  }
  // Whether `count` commands in all have been acknowledged within `limit`.
  bool AwaitCommandsAnswered(long count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return commandsAnswered_ >= count; });
  }
  // The next datagram within `limit`; none when nothing came.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      if (answerer_.joinable() && !changed_.wait_for(lock, limit, [&] { return !kept_.empty(); }))
        return std::nullopt;
      if (!kept_.empty()) {
        std::string datagram = std::move(kept_.front());
        kept_.pop_front();
        return datagram;
      }
    }
    if (platform::WaitReadable(socket_.fd(), platform::SystemClock(), limit) != platform::WaitResult::kReady)
      return std::nullopt;
    return ReadOne();
  }
  // Whether an acknowledgement (the 4-byte ack datagram, nothing else)
  // comes within `limit`; whatever else comes first is passed over.
  bool AwaitAck(std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    for (;;) {
      const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()),
                                 std::chrono::milliseconds(0));
      const std::optional<std::string> datagram = Receive(left);
      if (!datagram) return false;
      if (IsAck(*datagram)) return true;
    }
  }
  static bool IsAck(std::string_view datagram) {
    return std::equal(datagram.begin(), datagram.end(), zlv::kAckDatagram.begin(), zlv::kAckDatagram.end());
  }
  // Sends and waits for the answer: the milliseconds it took, or -1.
  double Exchange(int kind, std::string_view payload) {
    const auto start = Steady::now();
    Send(kind, payload);
    if (!Receive(std::chrono::seconds(60))) return -1;
    return Milliseconds(start, Steady::now());
  }
  static double Milliseconds(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

 private:
  std::string ReadOne() {
    std::string datagram(1000, '\0');
    std::size_t received = 0;
    platform::Endpoint from;
    platform::ReceiveDatagram(socket_, std::span<char>(datagram.data(), datagram.size()), received, from);
    datagram.resize(received);
    return datagram;
  }
  // Everything longer than the 4-byte acknowledgement is a command.
  void ServeCommands() {
    while (answering_.load()) {
      if (platform::WaitReadable(socket_.fd(), platform::SystemClock(), std::chrono::milliseconds(20)) !=
          platform::WaitResult::kReady)
        continue;
      std::string datagram = ReadOne();
      const bool command = datagram.size() > zlv::kAckDatagram.size();
      if (command) Send(zlv::LinkEvent::Ack, "25");
      {
        std::lock_guard lock(mutex_);
        if (command) ++commandsAnswered_;
        else kept_.push_back(std::move(datagram));
      }
      changed_.notify_all();
    }
  }

  platform::Endpoint agent_;
  platform::Socket socket_;
  platform::Endpoint local_;
  std::atomic<bool> answering_{false};
  std::thread answerer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> kept_;
  long commandsAnswered_ = 0;
};

void BM_HeartbeatsAndIdleReports(benchmark::State& state) {
  LinkEndpoint endpoint;
  std::vector<Session> sessions(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    Session& s = sessions[static_cast<std::size_t>(i)];
    platform::CreateUdpSocket(s.socket);
    platform::Bind(s.socket, {0, 0});  // every address, as the companion's socket by its first send
    platform::LocalEndpoint(s.socket, s.local);
    s.local.address = platform::kLoopbackAddress;
    s.name = "user" + std::to_string(i);
    // Registered as their logins would (a login pauses a second for the brightness).
    zlv::ThePowerControlState().Users.Register(platform::Utf8ToUtf16(s.name), {s.local, ::getuid(), 0}, 0);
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
        const std::string text =
            idle ? zlv::BuildEventDatagram(zlv::LinkEvent::IdleTime, 3, now, "")
                 : zlv::BuildEventDatagram(zlv::LinkEvent::Interrupt, 0, now, s.name);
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

namespace {

// Another user's burst of kBurst datagrams, from a child that runs as
// "nobody" and keeps its socket open until the measurement is done.
constexpr int kBurst = 2000;

std::vector<std::string> BurstOf(int kind) {
  const platform::LocalTime now = zlv::AgentClock().Now();
  const auto event = [&](int k, std::string_view payload) {
    return SessionEvent(k, now, payload) + std::string(1, '\0');
  };
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) {
    switch (kind) {
      case 0: burst.push_back(i % 2 ? "x" : "00010004garbage"); break;
      case 1: burst.emplace_back(1500, '0'); break;
      case 2:
        burst.push_back(i == 0   ? event(zlv::LinkEvent::LoginUser, "nobody")
                        : i % 2 ? event(zlv::LinkEvent::Interrupt, "nobody")
                                : event(zlv::LinkEvent::IdleTime, "9"));
        break;
      default:
        burst.push_back(i % 3 == 0   ? event(zlv::LinkEvent::LoginUser, "root")
                        : i % 3 == 1 ? event(zlv::LinkEvent::Interrupt, "root")
                                     : event(zlv::LinkEvent::RemoteDesktop, "root"));
        break;
    }
  }
  return burst;
}

const char* const kBurstNames[] = {"junk", "oversize", "own valid reports", "claims in others' names"};

// Root's program logs in, answering the agent's commands from then on as the
// companion does, and waits until its login's two brightness commands are
// answered and the login's own pause is over: what follows is measured from
// a quiet link. A program that answered nothing would be sent each command
// three times (each heartbeat that crosses one counts as hearing from it),
// and would hold the console user's actor in their waits. False (the case
// skipped) when the commands never came.
bool LogInAnsweringCommands(benchmark::State& state, Peer& console) {
  console.AnswerCommands();
  console.Exchange(zlv::LinkEvent::LoginUser, "root");
  if (!console.AwaitCommandsAnswered(2, std::chrono::seconds(60))) {
    state.SkipWithError("the login's brightness commands never came");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return true;
}

void BM_ConsoleUserAfterAnotherUsersBurst(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  LinkEndpoint endpoint;
  Peer console(endpoint.port());
  if (!LogInAnsweringCommands(state, console)) return;
  const int kind = static_cast<int>(state.range(0));
  state.SetLabel(kBurstNames[kind]);
  std::vector<double> heartbeat, acted;
  long unanswered = 0;
  std::int64_t minutes = 100;
  for (auto _ : state) {
    const std::vector<std::string> burst = BurstOf(kind);
    int sent[2], finish[2];
    if (::pipe(sent) != 0 || ::pipe(finish) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      bench::BecomeOrExit(*nobody);
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = bench::Ipv4At(platform::kLoopbackAddress, endpoint.port());
      for (const std::string& d : burst) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char byte = 1;
      if (::write(sent[1], &byte, 1) != 1) ::_exit(101);
      if (::read(finish[0], &byte, 1) < 0) ::_exit(102);
      ::_exit(0);
    }
    char byte = 0;
    if (::read(sent[0], &byte, 1) != 1) unanswered++;
    const double ack = console.Exchange(zlv::LinkEvent::Interrupt, "root");
    if (ack < 0) ++unanswered;
    else heartbeat.push_back(ack);
    ++minutes;
    const auto reported = Steady::now();
    console.Exchange(zlv::LinkEvent::IdleTime, std::to_string(minutes));
    if (const auto run = endpoint.RunOf(minutes, std::chrono::seconds(60))) acted.push_back(Peer::Milliseconds(reported, *run));
    else ++unanswered;
    byte = 0;
    if (::write(finish[1], &byte, 1) != 1) unanswered++;
    ::waitpid(child, nullptr, 0);
    for (const int fd : {sent[0], sent[1], finish[0], finish[1]}) ::close(fd);
  }
  const auto max = [](const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
  state.counters["heartbeat_ack_max_ms"] = max(heartbeat);
  state.counters["idle_report_acted_max_ms"] = max(acted);
  state.counters["unanswered"] = static_cast<double>(unanswered);
}
BENCHMARK(BM_ConsoleUserAfterAnotherUsersBurst)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another user's flood of well-formed heartbeats in its own name.
constexpr int kFloodSockets = 50;
constexpr int kFloodHeartbeats = 30;

void BM_ConsoleUserUnderAnotherUsersWellFormedFlood(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  const long perSecond = state.range(0);
  LinkEndpoint endpoint;
  Peer console(endpoint.port());
  if (!LogInAnsweringCommands(state, console)) return;
  std::vector<double> acks;
  long unanswered = 0;
  double floodRate = 0;
  for (auto _ : state) {
    const std::string heartbeat =
        zlv::BuildEventDatagram(zlv::LinkEvent::Interrupt, 0, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    int report[2], finish[2];
    if (::pipe(report) != 0 || ::pipe(finish) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      bench::BecomeOrExit(*nobody);
      // The parent's end of the pipe closes when it is done or gone: either ends the flood.
      ::close(finish[1]);
      ::fcntl(finish[0], F_SETFL, O_NONBLOCK);
      std::vector<int> fds;
      for (int i = 0; i < kFloodSockets; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = bench::Ipv4At(platform::kLoopbackAddress, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        fds.push_back(fd);
      }
      sockaddr_in to = bench::Ipv4At(platform::kLoopbackAddress, endpoint.port());
      const auto start = Steady::now();
      long sent = 0;
      for (long slice = 0;; ++slice) {
        // Each millisecond's share of the rate (or 1,000 as fast as it can),
        // then a look at whether the measurement is done.
        const long share = perSecond > 0 ? perSecond / 1000 : 1000;
        for (long i = 0; i < share; ++i, ++sent)
          ::sendto(fds[static_cast<std::size_t>(sent % kFloodSockets)], heartbeat.data(), heartbeat.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        char byte;
        if (::read(finish[0], &byte, 1) >= 0) break;
        if (perSecond > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(slice + 1));
      }
      const double rate = static_cast<double>(sent) / std::chrono::duration<double>(Steady::now() - start).count();
      if (::write(report[1], &rate, sizeof rate) != sizeof rate) ::_exit(101);
      ::_exit(0);
    }
    // The flood fills the agent's socket before the console user speaks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < kFloodHeartbeats; ++i) {
      const auto start = Steady::now();
      console.Send(zlv::LinkEvent::Interrupt, "root");
      if (console.AwaitAck(std::chrono::seconds(5))) acks.push_back(Peer::Milliseconds(start, Steady::now()));
      else ++unanswered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (console.Receive(std::chrono::milliseconds(0))) {  // a late acknowledgement
      }
    }
    const char byte = 0;
    if (::write(finish[1], &byte, 1) != 1) ++unanswered;
    double rate = 0;
    if (::read(report[0], &rate, sizeof rate) == sizeof rate) floodRate = std::max(floodRate, rate);
    ::waitpid(child, nullptr, 0);
    for (const int fd : {report[0], report[1], finish[0], finish[1]}) ::close(fd);
  }
  std::sort(acks.begin(), acks.end());
  state.counters["heartbeat_ack_p50_ms"] = acks.empty() ? -1 : acks[acks.size() / 2];
  state.counters["heartbeat_ack_max_ms"] = acks.empty() ? -1 : acks.back();
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["flood_per_s"] = floodRate;
}
BENCHMARK(BM_ConsoleUserUnderAnotherUsersWellFormedFlood)
    ->Arg(0)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Six processes of another user, each flooding the link with its own
// well-formed heartbeats.
constexpr int kFloodProcesses = 6;
constexpr int kConsoleHeartbeats = 20;
// The companion's own wait for an acknowledgement.
constexpr auto kConsoleAckWait = std::chrono::seconds(10);

// This process's processor time so far (sprays.h).
using bench::ProcessCpuSeconds;

// One flooding child: sends `heartbeat` to `port` as fast as it can until
// `finish` is readable, from one socket (`churn` 0) or a new one every
// `churn` datagrams; writes how many it sent a second to `report`.
[[noreturn]] void FloodAsChild(const passwd& user, std::uint16_t port, const std::string& heartbeat, long churn,
                               int finish, int report) {
  bench::BecomeOrExit(user);
  ::fcntl(finish, F_SETFL, O_NONBLOCK);
  sockaddr_in to = bench::Ipv4At(platform::kLoopbackAddress, port);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto start = Steady::now();
  long sent = 0;
  for (;;) {
    for (int i = 0; i < 256; ++i, ++sent) {
      if (churn > 0 && sent > 0 && sent % churn == 0) {
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      }
      ::sendto(fd, heartbeat.data(), heartbeat.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    char byte;
    if (::read(finish, &byte, 1) >= 0) break;
  }
  const double rate = static_cast<double>(sent) / std::chrono::duration<double>(Steady::now() - start).count();
  if (::write(report, &rate, sizeof rate) != sizeof rate) ::_exit(101);
  ::_exit(0);
}

// kFloodProcesses children of `user`, each flooding `port` with its own
// heartbeats (FloodAsChild) from their start until Stop.
class FloodingProcesses {
 public:
  FloodingProcesses(const passwd& user, std::uint16_t port, long churn) {
    const std::string heartbeat =
        zlv::BuildEventDatagram(zlv::LinkEvent::Interrupt, 0, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    if (::pipe(report_) != 0 || ::pipe(finish_) != 0) return;
    for (int i = 0; i < kFloodProcesses; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(finish_[1]);
        FloodAsChild(user, port, heartbeat, churn, finish_[0], report_[1]);
      }
      children_.push_back(child);
    }
  }
  ~FloodingProcesses() { Stop(); }
  FloodingProcesses(const FloodingProcesses&) = delete;
  FloodingProcesses& operator=(const FloodingProcesses&) = delete;

  bool started() const { return !children_.empty(); }
  // Ends the floods (closing the last write end ends every child's) and
  // waits for them: the datagrams they sent a second, together.
  double Stop() {
    if (children_.empty()) return 0;
    ::close(finish_[1]);
    double total = 0;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      double rate = 0;
      if (::read(report_[0], &rate, sizeof rate) == sizeof rate) total += rate;
    }
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    for (const int fd : {report_[0], report_[1], finish_[0]}) ::close(fd);
    children_.clear();
    return total;
  }

 private:
  int report_[2] = {-1, -1};
  int finish_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// The console user's acknowledged heartbeats (their delays, ms) and the
// unanswered ones, as counters.
void ReportAcknowledgements(benchmark::State& state, std::vector<double> acks, long unanswered) {
  std::sort(acks.begin(), acks.end());
  state.counters["acknowledged"] = static_cast<double>(acks.size());
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["ack_p50_ms"] = acks.empty() ? -1 : acks[acks.size() / 2];
  state.counters["ack_max_ms"] = acks.empty() ? -1 : acks.back();
}

void BM_ConsoleUserBesideSixFloodingProcesses(benchmark::State& state) {
  const passwd* nobody = bench::NobodyOrSkip(state);
  if (nobody == nullptr) return;
  const long churn = state.range(0);
  state.SetLabel(churn > 0 ? "a new socket every 4 datagrams" : "one socket each");
  LinkEndpoint endpoint;
  Peer console(endpoint.port());
  if (!LogInAnsweringCommands(state, console)) return;
  std::vector<double> acks;
  long unanswered = 0;
  double floodRate = 0;
  double cpuShare = 0;
  for (auto _ : state) {
    FloodingProcesses floods(*nobody, endpoint.port(), churn);
    if (!floods.started()) {
      state.SkipWithError("no pipe");
      return;
    }
    // The floods fill the agent's socket before the console user speaks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuStart = ProcessCpuSeconds();
    const auto wallStart = Steady::now();
    for (int i = 0; i < kConsoleHeartbeats; ++i) {
      while (console.Receive(std::chrono::milliseconds(0))) {  // a late acknowledgement
      }
      const auto start = Steady::now();
      console.Send(zlv::LinkEvent::Interrupt, "root");
      if (console.AwaitAck(kConsoleAckWait)) acks.push_back(Peer::Milliseconds(start, Steady::now()));
      else ++unanswered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    cpuShare = (ProcessCpuSeconds() - cpuStart) / std::chrono::duration<double>(Steady::now() - wallStart).count();
    floodRate = std::max(floodRate, floods.Stop());
  }
  ReportAcknowledgements(state, acks, unanswered);
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["flood_per_s"] = floodRate;
}
BENCHMARK(BM_ConsoleUserBesideSixFloodingProcesses)
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The console user's session program as the companion behaves on the link:
// its socket is made as `uid` and bound by its first send (the companion
// never binds), its login is sent until acknowledged (a 10 s wait, then a
// 5 s pause before the next send), and a command of the agent that arrives
// meanwhile is acknowledged (Ack 25), as the companion does.
class CompanionProgram {
 public:
  CompanionProgram(std::uint32_t uid, std::uint16_t agentPort) : agent_{platform::kLoopbackAddress, agentPort} {
    // A socket's owner is the file-system user of the thread that makes it.
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if (uid != self) ::setfsuid(uid);
    platform::CreateUdpSocket(socket_);
    if (uid != self) ::setfsuid(self);
  }
  // The port its socket was given by its first send (0 before it).
  std::uint16_t port() const {
    platform::Endpoint at;
    platform::LocalEndpoint(socket_, at);
    return at.port;
  }
  // Sends `kind` and waits up to `wait` for the agent's acknowledgement:
  // true when it came. Commands that come meanwhile are acknowledged.
  bool SendAndAwaitAck(int kind, std::string_view payload, std::chrono::milliseconds wait) {
    Send(SessionEvent(kind, zlv::AgentClock().Now(), payload));
    const auto end = Steady::now() + wait;
    for (;;) {
      const Heard heard = ReadAndAnswer(end);
      if (heard == Heard::kNothing) return false;
      if (heard == Heard::kAck) return true;
    }
  }
  // Acknowledges every command that comes (Ack 25), as the companion's
  // receive thread does, until `stop` is set; sends nothing else.
  void ServeCommands(const std::atomic<bool>& stop) {
    while (!stop.load()) ReadAndAnswer(Steady::now() + std::chrono::milliseconds(20));
  }
  // Acknowledges the commands that come until `count` in all have been
  // acknowledged (a login brings two: the lowered and the working
  // brightness) or `limit` has passed: the seconds that took, none when they
  // did not all come.
  std::optional<double> AnswerCommands(long count, std::chrono::seconds limit) {
    const auto start = Steady::now();
    while (commandsAnswered_ < count)
      if (ReadAndAnswer(start + limit) == Heard::kNothing) return std::nullopt;
    return std::chrono::duration<double>(Steady::now() - start).count();
  }
  // The login as the companion sends it, until acknowledged or `limit` has
  // passed: the seconds it took (none when not acknowledged) and the sends.
  std::pair<std::optional<double>, int> LogIn(std::string_view name, std::chrono::seconds limit) {
    const auto start = Steady::now();
    for (int sends = 1;; ++sends) {
      if (SendAndAwaitAck(zlv::LinkEvent::LoginUser, name, kConsoleAckWait))
        return {std::chrono::duration<double>(Steady::now() - start).count(), sends};
      if (Steady::now() + kLoginPause >= start + limit) return {std::nullopt, sends};
      std::this_thread::sleep_for(kLoginPause);
    }
  }

 private:
  static constexpr auto kLoginPause = std::chrono::seconds(5);
  enum class Heard { kNothing, kAck, kCommand, kOther };
  // The next datagram, by `end`: an acknowledgement (the 4-byte ack datagram,
  // nothing else), a command of the agent (anything longer), which is
  // acknowledged at once, or something else.
  Heard ReadAndAnswer(Steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    if (left.count() <= 0 ||
        platform::WaitReadable(socket_.fd(), platform::SystemClock(), left) != platform::WaitResult::kReady)
      return Heard::kNothing;
    std::array<char, 1000> datagram{};
    std::size_t received = 0;
    platform::Endpoint from;
    if (platform::ReceiveDatagram(socket_, datagram, received, from) != platform::kErrorSuccess) return Heard::kOther;
    if (received > zlv::kAckDatagram.size()) {
      Send(SessionEvent(zlv::LinkEvent::Ack, zlv::AgentClock().Now(), "25"));
      ++commandsAnswered_;
      return Heard::kCommand;
    }
    return Peer::IsAck(std::string_view(datagram.data(), received)) ? Heard::kAck : Heard::kOther;
  }
  void Send(const std::string& text) {
    platform::SendDatagram(socket_, agent_, std::span<const char>(text.c_str(), text.size() + 1));
  }
  platform::Endpoint agent_;
  platform::Socket socket_;
  long commandsAnswered_ = 0;
};

// An account of the host other than root and "nobody", to be the console
// session's user; none when the host has none of these.
const passwd* ConsoleAccount() {
  for (const char* name : {"daemon", "bin", "sys"})
    if (const passwd* account = bench::KeptAccountNamed(name); account != nullptr && account->pw_uid != 0)
      return account;
  return nullptr;
}

// The machine's lookup of socket owners, counted while it is installed:
// the dumps of the host's UDP sockets and the exact lookups of single
// senders that the agent asks of the kernel.
class CountedLoopbackPeers final : public platform::LoopbackPeers {
 public:
  CountedLoopbackPeers() : host_(platform::CreateLinuxLoopbackPeers()) { platform::SetMachineLoopbackPeers(this); }
  ~CountedLoopbackPeers() override { platform::SetMachineLoopbackPeers(nullptr); }
  CountedLoopbackPeers(const CountedLoopbackPeers&) = delete;
  CountedLoopbackPeers& operator=(const CountedLoopbackPeers&) = delete;

  long dumps() const { return dumps_.load(); }
  long lookups() const { return lookups_.load(); }

  // A dump at the waiting senders' ports counts as a dump.
  std::optional<std::vector<platform::UdpSocketRecord>> LoopbackUdpSocketsAt(std::span<const std::uint16_t> ports,
                                                                              std::size_t most) override {
    ++dumps_;
    return host_->LoopbackUdpSocketsAt(ports, most);
  }
  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const platform::Endpoint& peer,
                                                      const platform::Endpoint& local) override {
    ++lookups_;
    return host_->OwnerOfUdpPeer(peer, local);
  }
  // The host's answer as it is, a kernel that could not be asked included.
  platform::OwnerAnswer UdpPeerOwnerNow(const platform::Endpoint& peer, const platform::Endpoint& local) override {
    ++lookups_;
    return host_->UdpPeerOwnerNow(peer, local);
  }
  // Senders asked together count one lookup each.
  std::vector<platform::OwnerAnswer> UdpPeerOwnersNow(std::span<const platform::Endpoint> peers,
                                                      const platform::Endpoint& local) override {
    lookups_ += static_cast<long>(peers.size());
    return host_->UdpPeerOwnersNow(peers, local);
  }
  // The checks of a sender's port for a socket beside it: a dump of the
  // port counts as a dump, the lookups of its sockets on every address as one lookup.
  std::optional<std::vector<platform::UdpSocketRecord>> UdpIpv4SendersAt(std::uint16_t port,
                                                                         std::size_t most) override {
    ++dumps_;
    return host_->UdpIpv4SendersAt(port, most);
  }
  std::optional<std::vector<platform::SocketOwner>> UdpWildcardSocketsAt(std::uint16_t port) override {
    ++lookups_;
    return host_->UdpWildcardSocketsAt(port);
  }
  std::optional<platform::SocketOwner> OwnerOfPeer(const platform::Endpoint& peer,
                                                   const platform::Endpoint& local) override {
    return host_->OwnerOfPeer(peer, local);
  }
  std::optional<platform::SocketOwner> OwnerOfListener(const platform::Endpoint& listening) override {
    return host_->OwnerOfListener(listening);
  }
  std::optional<platform::SocketOwner> OwnerOfServer(const platform::Endpoint& server,
                                                     const platform::Endpoint& local) override {
    return host_->OwnerOfServer(server, local);
  }
  bool ProcessHoldsSocket(std::uint32_t pid, std::uint64_t inode) override {
    return host_->ProcessHoldsSocket(pid, inode);
  }

 private:
  std::unique_ptr<platform::LoopbackPeers> host_;
  std::atomic<long> dumps_{0};
  std::atomic<long> lookups_{0};
};

// What the agent costs while the window is open (from its making, between
// Resume and Pause): this process's processor time (the endpoint's; the
// children are not counted) and the dumps and exact lookups asked of the
// kernel.
struct AgentCost {
  explicit AgentCost(const CountedLoopbackPeers& counted) : kernel(counted) { Resume(); }
  void Resume() {
    cpuFrom = ProcessCpuSeconds();
    wallFrom = Steady::now();
    dumpsFrom = kernel.dumps();
    lookupsFrom = kernel.lookups();
  }
  void Pause() {
    cpu += ProcessCpuSeconds() - cpuFrom;
    wall += std::chrono::duration<double>(Steady::now() - wallFrom).count();
    dumps += kernel.dumps() - dumpsFrom;
    lookups += kernel.lookups() - lookupsFrom;
  }
  double cpuShare() const { return wall > 0 ? cpu / wall : 0; }
  double perSecond(long count) const { return wall > 0 ? static_cast<double>(count) / wall : 0; }

  const CountedLoopbackPeers& kernel;
  double cpu = 0, wall = 0, cpuFrom = 0;
  Steady::time_point wallFrom;
  long dumps = 0, lookups = 0, dumpsFrom = 0, lookupsFrom = 0;
};

// The endpoint, with the kernel's lookups counted, and an account other
// than root seated at the console: the cases where processes of "nobody"
// stand beside the console user's programs.
struct SeatedConsole {
  explicit SeatedConsole(const passwd& account) : name(account.pw_name), uid(account.pw_uid) {
    platform::WriteActiveConsoleSession(
        {.sessionId = platform::kHostConsoleSession, .userName = name, .uid = uid, .shell = "explorer.exe"});
  }
  std::string name;
  std::uint32_t uid;
  CountedLoopbackPeers kernel;  // before the endpoint, which asks it from its start
  LinkEndpoint endpoint;
};

// "nobody" and an account to seat at the console; none (the case skipped)
// when the run is not root's or the host has neither.
std::optional<std::pair<const passwd*, const passwd*>> NobodyAndConsoleAccount(benchmark::State& state) {
  // Kept records: a second lookup would overwrite the first's (nobody
  // would then be the console user).
  const passwd* nobody = bench::KeptAccountNamed("nobody");
  const passwd* console = ConsoleAccount();
  if (::geteuid() != 0 || nobody == nullptr || console == nullptr) {
    state.SkipWithError("needs root, the user nobody and another account to seat at the console");
    return std::nullopt;
  }
  return std::pair{nobody, console};
}

// How long the last program waits for its login's commands: the logins
// before it (their programs ended) are acted on first, two seconds' pacing
// and the login's own pauses each.
constexpr auto kLoginCommandsLimit = std::chrono::seconds(180);

// The last program answers its login's two brightness commands as the
// companion does before it speaks on (the programs before it ended, and the
// agent sends nothing to a program that has ended): the seconds from its
// login's answer until both were answered, -1 when they did not come.
double AnswerLoginCommands(CompanionProgram& program) {
  return program.AnswerCommands(2, kLoginCommandsLimit).value_or(-1);
}

// The console user's programs in the cases beside another user: `count` new
// programs log in one after another (each one's start the end of the one
// before); the last one, once its login is answered, answers its login's
// commands (that wait is left out of the agent's cost) and then sends its
// heartbeats. What is measured adds up over the iterations.
struct ConsoleUserLogins {
  std::vector<double> logins, acks;  // milliseconds
  long answered = 0, within2s = 0, sends = 0, unanswered = 0;
  double loginCommands = -1;

  // Leaves the last program in `program`.
  void Run(std::optional<CompanionProgram>& program, std::uint32_t uid, std::uint16_t agentPort,
           const std::string& name, int count, std::chrono::seconds limit, AgentCost& cost) {
    bool lastAnswered = false;
    for (int i = 0; i < count; ++i) {
      program.emplace(uid, agentPort);
      const auto [seconds, loginSends] = program->LogIn(name, limit);
      sends += loginSends;
      lastAnswered = seconds.has_value();
      if (!seconds) continue;
      ++answered;
      if (*seconds <= 2.0) ++within2s;
      logins.push_back(*seconds * 1000);
    }
    if (lastAnswered) {
      cost.Pause();
      loginCommands = AnswerLoginCommands(*program);
      cost.Resume();
    }
    for (int i = 0; i < kConsoleHeartbeats; ++i) {
      const auto start = Steady::now();
      if (program->SendAndAwaitAck(zlv::LinkEvent::Interrupt, name, kConsoleAckWait))
        acks.push_back(Peer::Milliseconds(start, Steady::now()));
      else
        ++unanswered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void Report(benchmark::State& state) {
    std::sort(logins.begin(), logins.end());
    state.counters["logins_answered"] = static_cast<double>(answered);
    state.counters["logins_within_2s"] = static_cast<double>(within2s);
    state.counters["login_sends"] = static_cast<double>(sends);
    state.counters["login_p50_ms"] = logins.empty() ? -1 : logins[logins.size() / 2];
    state.counters["login_max_ms"] = logins.empty() ? -1 : logins.back();
    state.counters["login_commands_s"] = loginCommands;
    ReportAcknowledgements(state, acks, unanswered);
  }
};

// The sockets another user holds beside the agent in the holder's cases.
constexpr int kHeldSockets = 100'000;

// Session programs of the console user that log in, one after another,
// during the spray; the last one then sends the heartbeats.
constexpr int kSprayLogins = 5;
// How long one login is waited for: three of the companion's sends.
constexpr auto kSprayLoginLimit = std::chrono::seconds(30);

void BM_ConsoleUserLogsInDuringASpray(benchmark::State& state) {
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  SeatedConsole seated(*accounts->second);
  const std::string& consoleName = seated.name;
  const std::uint32_t consoleUid = seated.uid;
  CountedLoopbackPeers& kernel = seated.kernel;
  LinkEndpoint& endpoint = seated.endpoint;
  ConsoleUserLogins console;
  double floodRate = 0, cpuShare = 0, dumpRate = 0, lookupRate = 0;
  std::optional<bench::SocketHolder> holder;
  if (state.range(0) == 1)
    holder.emplace(*nobody, kHeldSockets, bench::SocketHolder::Layout::kOnePort, bench::FreeLoopbackPort(true));
  for (auto _ : state) {
    // Each datagram from a socket of its own (a new port each time).
    FloodingProcesses spray(*nobody, endpoint.port(), 1);
    if (!spray.started()) {
      state.SkipWithError("no pipe");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the spray is under way
    AgentCost cost(kernel);
    std::optional<CompanionProgram> program;
    console.Run(program, consoleUid, endpoint.port(), consoleName, kSprayLogins, kSprayLoginLimit, cost);
    cost.Pause();
    cpuShare = cost.cpuShare();
    dumpRate = cost.perSecond(cost.dumps);
    lookupRate = cost.perSecond(cost.lookups);
    floodRate = std::max(floodRate, spray.Stop());
  }
  state.SetLabel(consoleName + " logs in " + std::to_string(kSprayLogins) + " times" +
                 (holder ? ", beside 100,000 sockets of nobody at one port" : ""));
  console.Report(state);
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["spray_per_s"] = floodRate;
  state.counters["dumps_per_s"] = dumpRate;
  state.counters["lookups_per_s"] = lookupRate;
}
BENCHMARK(BM_ConsoleUserLogsInDuringASpray)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The programs of the console user that start and speak beside another
// user's many sockets.
constexpr int kHolderLogins = 20;
constexpr int kHolderCommands = 10;
// One send of the login and its wait: a login not answered by then is counted as not answered.
constexpr auto kHolderLoginLimit = std::chrono::seconds(12);

void BM_ConsoleUserBesideAHolderOfManySockets(benchmark::State& state) {
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  const auto layout = state.range(0) == 0 ? bench::SocketHolder::Layout::kOnePort : bench::SocketHolder::Layout::kSpread;
  SeatedConsole seated(*accounts->second);
  const std::string& consoleName = seated.name;
  const std::uint32_t consoleUid = seated.uid;
  CountedLoopbackPeers& kernel = seated.kernel;
  LinkEndpoint& endpoint = seated.endpoint;
  ConsoleUserLogins console;
  std::vector<double> commands;
  long commandsFailed = 0;
  double cpuShare = 0, dumpRate = 0, lookupRate = 0;
  int held = 0;
  for (auto _ : state) {
    const std::string heartbeat =
        SessionEvent(zlv::LinkEvent::Interrupt, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    bench::SocketHolder holder(*nobody, kHeldSockets, layout, bench::FreeLoopbackPort(true),
                               {heartbeat, {platform::kLoopbackAddress, endpoint.port()}});
    held = holder.held();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the heartbeats under way
    AgentCost cost(kernel);
    std::optional<CompanionProgram> program;
    console.Run(program, consoleUid, endpoint.port(), consoleName, kHolderLogins, kHolderLoginLimit, cost);
    std::atomic<bool> stop{false};
    std::thread serving([&] { program->ServeCommands(stop); });
    for (int i = 0; i < kHolderCommands; ++i) {
      const auto start = Steady::now();
      const zlv::SendOutcome outcome = zlv::sendtouser(zlv::LockCommand, zlv::kSendToConsoleUser);
      if (outcome.result == 1) commands.push_back(Peer::Milliseconds(start, Steady::now()));
      else ++commandsFailed;
    }
    stop = true;
    serving.join();
    cost.Pause();
    cpuShare = cost.cpuShare();
    dumpRate = cost.perSecond(cost.dumps);
    lookupRate = cost.perSecond(cost.lookups);
  }
  std::sort(commands.begin(), commands.end());
  state.SetLabel(std::string(layout == bench::SocketHolder::Layout::kOnePort ? "one port" : "spread over ports") +
                 ", " + consoleName + " logs in " + std::to_string(kHolderLogins) + " times");
  state.counters["held_sockets"] = held;
  console.Report(state);
  state.counters["commands_answered"] = static_cast<double>(commands.size());
  state.counters["commands_failed"] = static_cast<double>(commandsFailed);
  state.counters["command_p50_ms"] = commands.empty() ? -1 : commands[commands.size() / 2];
  state.counters["command_max_ms"] = commands.empty() ? -1 : commands.back();
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["dumps_per_s"] = dumpRate;
  state.counters["lookups_per_s"] = lookupRate;
}
BENCHMARK(BM_ConsoleUserBesideAHolderOfManySockets)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Beside another user's sockets and senders

// The port at which nobody's sockets of one port are held: below the host's
// ephemeral ports, so that no sender measured is given it. The senders "in
// its slot" are bound to the ports whose lookups walk it
// (bench::PortsSharingTheSlotOf: 36384 and 52768 with 16,384 slots).
constexpr std::uint16_t kCrowdedPort = 20000;

using Layout = bench::SocketHolder::Layout;
// Another user's heartbeats and their cases (sprays.h).
using bench::kOthersTraffic;
using bench::MonotonicSeconds;
using bench::OthersSent;
using bench::OthersSenders;
using bench::OthersTraffic;

// The ports that share kCrowdedPort's slot that the slot's senders are
// bound to: the first two above it (36384 and 52768 with 16,384 slots);
// none when the kernel does not say how many slots it has.
std::vector<std::uint16_t> SlotSharingPorts() {
  std::vector<std::uint16_t> ports;
  for (const std::uint16_t port : bench::PortsSharingTheSlotOf(kCrowdedPort, bench::UdpHashSlots()))
    if (port > kCrowdedPort && ports.size() < 2) ports.push_back(port);
  return ports;
}

// This process's resident size and its peak so far, in MiB (VmRSS, VmHWM).
std::pair<double, double> ResidentMegabytes() {
  std::pair<double, double> sizes{0, 0};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const auto kilobytes = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024; };
    if (line.rfind("VmRSS:", 0) == 0) sizes.first = kilobytes();
    if (line.rfind("VmHWM:", 0) == 0) sizes.second = kilobytes();
  }
  return sizes;
}

// The console user's programs beside the other user's traffic: each of
// twenty logs in with one send and its 10 s wait.
constexpr int kTrafficLogins = 20;
constexpr auto kTrafficLoginLimit = std::chrono::seconds(12);

void BM_ConsoleUserBesideAnotherUsersTraffic(benchmark::State& state) {
  const OthersTraffic& traffic = kOthersTraffic[state.range(0)];
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  const std::vector<std::uint16_t> slotPorts = SlotSharingPorts();
  if (traffic.slotSharingSendersPerSecond > 0 && slotPorts.empty()) {
    state.SkipWithError("this kernel does not say how many slots its tables have");
    return;
  }
  SeatedConsole seated(*accounts->second);
  LinkEndpoint& endpoint = seated.endpoint;
  ConsoleUserLogins console;
  double cpuShare = 0, dumpRate = 0, lookupRate = 0;
  OthersSent sent;
  int held = 0;
  for (auto _ : state) {
    std::optional<bench::SocketHolder> holder, spread;
    if (traffic.heldSockets > 0) {
      holder.emplace(*nobody, traffic.heldSockets, traffic.layout, kCrowdedPort);
      held = holder->held();
    }
    if (traffic.spreadSockets > 0) {
      spread.emplace(*nobody, traffic.spreadSockets, Layout::kSpread, kCrowdedPort);
      held += spread->held();
    }
    const std::string heartbeat =
        SessionEvent(zlv::LinkEvent::Interrupt, zlv::AgentClock().Now(), "nobody") + std::string(1, '\0');
    OthersSenders senders(*nobody, endpoint.port(), heartbeat, traffic, slotPorts);
    if (!senders.started()) {
      state.SkipWithError("no child");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the senders under way
    AgentCost cost(seated.kernel);
    std::optional<CompanionProgram> program;
    console.Run(program, seated.uid, endpoint.port(), seated.name, kTrafficLogins, kTrafficLoginLimit, cost);
    cost.Pause();
    cpuShare = cost.cpuShare();
    dumpRate = cost.perSecond(cost.dumps);
    lookupRate = cost.perSecond(cost.lookups);
    sent = senders.Stop();
  }
  state.SetLabel(traffic.name);
  const long within10s = std::count_if(console.logins.begin(), console.logins.end(), [](double ms) { return ms <= 10'000; });
  console.Report(state);
  state.counters["logins_within_10s"] = static_cast<double>(within10s);
  state.counters["held_sockets"] = held;
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["dumps_per_s"] = dumpRate;
  state.counters["lookups_per_s"] = lookupRate;
  state.counters["new_senders_per_s"] = sent.newSenders;
  state.counters["long_lived_per_s"] = sent.longLived;
  state.counters["slot_senders_per_s"] = sent.slotSharing;
  state.counters["senders_cpu_pct"] = sent.cpuShare * 100;
  const auto [resident, peak] = ResidentMegabytes();
  state.counters["rss_mb"] = resident;
  state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_ConsoleUserBesideAnotherUsersTraffic)
    ->DenseRange(0, static_cast<int>(std::size(kOthersTraffic)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Beside a socket of the console user's that another user shares

// The idle minutes nobody reports from the shared port.
constexpr std::int64_t kSweptIdleMinutesOfShared = 45;

// How another user ("nobody") binds beside a socket of the console user's
// at its port P, and whether that socket set SO_REUSEADDR.
struct SharingForm {
  const char* name;
  int consoleFamily = AF_INET;
  std::uint32_t consoleAddress = platform::kLoopbackAddress;  // 0: every address
  bool consoleReuse = true;
  int family = AF_INET;                                       // nobody's socket
  std::uint32_t address = 0;                                  // 0: every address (IPv6: ::)
  bool newSocketEachTime = false;                             // bound, used and closed for each datagram
  std::optional<std::uint32_t> source;                        // the source address nobody names (IP_PKTINFO)
};
const SharingForm kSharingForms[] = {
    {.name = "0.0.0.0:P beside the console user's 127.0.0.1:P"},
    {.name = "0.0.0.0:P beside 0.0.0.0:P", .consoleAddress = 0},
    {.name = "dual-stack [::]:P beside 0.0.0.0:P", .consoleAddress = 0, .family = AF_INET6},
    {.name = "127.0.0.1:P itself, a new socket each datagram",
     .address = platform::kLoopbackAddress,
     .newSocketEachTime = true},
    {.name = "127.0.0.2:P naming 127.0.0.1, beside a socket without SO_REUSEADDR",
     .consoleReuse = false,
     .address = 0x7F000002,
     .source = platform::kLoopbackAddress},
    {.name = "127.0.0.2:P naming 127.0.0.1, a new socket each datagram, beside one without SO_REUSEADDR",
     .consoleReuse = false,
     .address = 0x7F000002,
     .newSocketEachTime = true,
     .source = platform::kLoopbackAddress},
};
// What nobody sends from the shared port, 200 a second in turn, for at
// most this long: idle reports of 45 minutes, logins naming the console
// user, acknowledgements.
constexpr int kSharedPortPerSecond = 200;
constexpr auto kSharedPortAtMost = std::chrono::seconds(600);
// How long nobody sends before the console user's programs start: what it
// alone made the agent do.
constexpr auto kSharedPortAlone = std::chrono::seconds(10);

// A socket of `family` bound to `address` (IPv4, host order; for IPv6 0 is
// ::, dual-stack) at `port`, with SO_REUSEADDR when `reuse`; -1 when it
// cannot be bound. Async-signal-safe (the children use it).
int BindSharing(int family, std::uint32_t address, std::uint16_t port, bool reuse) {
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (family == AF_INET) {
    sockaddr_in at = bench::Ipv4At(address, port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_any;
    at.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (bound != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` from `fd` (of `family`) to 127.0.0.1:`port`, naming `source`
// as its source address when set. Async-signal-safe.
void SendSharing(int fd, int family, std::uint16_t port, const std::string& bytes,
                 const std::optional<std::uint32_t>& source) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  sockaddr_in v4 = bench::Ipv4At(platform::kLoopbackAddress, port);
  sockaddr_in6 v6{};
  if (family == AF_INET) {
    message.msg_name = &v4;
    message.msg_namelen = sizeof v4;
  } else {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    v6.sin6_addr.s6_addr[12] = 127;
    v6.sin6_addr.s6_addr[15] = 1;
    message.msg_name = &v6;
    message.msg_namelen = sizeof v6;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  if (source) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(*source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  ::sendmsg(fd, &message, 0);
}

// The child that shares port `shared` as `user` in `form` and sends
// `datagrams` in turn, kSharedPortPerSecond a second, until `finish` is
// readable or kSharedPortAtMost has passed; writes how many it sent to
// `report`. Only async-signal-safe calls.
[[noreturn]] void ShareAsChild(const passwd& user, const SharingForm& form, std::uint16_t shared,
                               std::uint16_t agentPort, const std::array<std::string, 3>& datagrams, int finish,
                               int report) {
  bench::BecomeOrExit(user);
  ::fcntl(finish, F_SETFL, O_NONBLOCK);
  int kept = form.newSocketEachTime ? -1 : BindSharing(form.family, form.address, shared, !form.source);
  long sent = 0;
  const double start = MonotonicSeconds();
  const auto limit = static_cast<double>(kSharedPortAtMost.count());
  for (;;) {
    const double elapsed = MonotonicSeconds() - start;
    char byte;
    if (::read(finish, &byte, 1) >= 0 || elapsed > limit) break;
    for (; sent < static_cast<long>(elapsed * kSharedPortPerSecond); ++sent) {
      const int fd = kept >= 0 ? kept : BindSharing(form.family, form.address, shared, !form.source);
      if (fd < 0) continue;
      SendSharing(fd, form.family, agentPort, datagrams[static_cast<std::size_t>(sent) % datagrams.size()],
                  form.source);
      if (fd != kept) ::close(fd);
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (kept >= 0) ::close(kept);
  if (::write(report, &sent, sizeof sent) != sizeof sent) ::_exit(101);
  ::_exit(0);
}

// Today's audit file, as the agent names it, and its size (0: none yet).
std::uintmax_t AuditBytes() {
  std::filesystem::path path;
  {
    std::lock_guard lock(zlv::LogLock());
    path = zlv::AuditFilePath(platform::Utf16ToUtf8(zlv::TheLogFiles().DayStamp.view()));
  }
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// BM_AnotherUserBesideAConsoleUsersSharedSocket (run as root): a socket of
// the console user's (as a desktop program's listener holds one, with
// SO_REUSEADDR but in the last two forms) is bound at port P; another user
// ("nobody") shares P in one of kSharingForms and sends from it 200
// datagrams a second in turn: 45 idle minutes, a login naming the console
// user, an acknowledgement. After 10 s of that alone, twenty programs of
// the console user log in one after another, the last answering its
// login's commands and sending its heartbeats, while nobody goes on.
// Reported: how many times the idle policy ran with 45 minutes (only a
// report taken as the console user's or root's reaches it), the bytes the
// audit file grew in the 10 s alone, the console user's logins and
// heartbeats, the agent's share of one core and its dumps and lookups a
// second over the whole run, and what nobody sent.
void BM_AnotherUserBesideAConsoleUsersSharedSocket(benchmark::State& state) {
  const SharingForm& form = kSharingForms[state.range(0)];
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  SeatedConsole seated(*accounts->second);
  LinkEndpoint& endpoint = seated.endpoint;
  ConsoleUserLogins console;
  double cpuShare = 0, dumpRate = 0, lookupRate = 0;
  long actedOn = 0, sent = 0;
  std::uintmax_t auditGrowth = 0;
  for (auto _ : state) {
    // The console user's socket: its owner is the file-system user of the
    // thread that makes it.
    ::setfsuid(seated.uid);
    const int listener = BindSharing(form.consoleFamily, form.consoleAddress, 0, form.consoleReuse);
    ::setfsuid(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      state.SkipWithError("the console user's socket could not be bound");
      return;
    }
    const std::uint16_t shared = ntohs(bound.sin_port);
    const auto now = zlv::AgentClock().Now();
    const std::array<std::string, 3> datagrams = {
        SessionEvent(zlv::LinkEvent::IdleTime, now, std::to_string(kSweptIdleMinutesOfShared)) + '\0',
        SessionEvent(zlv::LinkEvent::LoginUser, now, seated.name) + '\0',
        SessionEvent(zlv::LinkEvent::Ack, now, "25") + '\0'};
    int report[2], finish[2];
    if (::pipe(report) != 0 || ::pipe(finish) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(finish[1]);
      ShareAsChild(*nobody, form, shared, endpoint.port(), datagrams, finish[0], report[1]);
    }
    AgentCost cost(seated.kernel);
    const std::uintmax_t auditBefore = AuditBytes();
    std::this_thread::sleep_for(kSharedPortAlone);
    auditGrowth = AuditBytes() - auditBefore;
    std::optional<CompanionProgram> program;
    console.Run(program, seated.uid, endpoint.port(), seated.name, kTrafficLogins, kTrafficLoginLimit, cost);
    cost.Pause();
    ::close(finish[1]);
    if (::read(report[0], &sent, sizeof sent) != sizeof sent) sent = -1;
    ::waitpid(child, nullptr, 0);
    for (const int fd : {report[0], report[1], finish[0], listener}) ::close(fd);
    cpuShare = cost.cpuShare();
    dumpRate = cost.perSecond(cost.dumps);
    lookupRate = cost.perSecond(cost.lookups);
    actedOn = endpoint.RunsOf(kSweptIdleMinutesOfShared);
  }
  state.SetLabel(form.name);
  console.Report(state);
  state.counters["acted_as_console_user"] = static_cast<double>(actedOn);
  state.counters["audit_bytes_alone"] = static_cast<double>(auditGrowth);
  state.counters["nobody_sent"] = static_cast<double>(sent);
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["dumps_per_s"] = dumpRate;
  state.counters["lookups_per_s"] = lookupRate;
}
BENCHMARK(BM_AnotherUserBesideAConsoleUsersSharedSocket)
    ->DenseRange(0, static_cast<int>(std::size(kSharingForms)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// A dead program's path fed by another user

// How fast nobody sends through the dead program's path (0: as fast as it
// can, for at most kSharedPortAtMost), and whether it crowds the kernel's
// slot of that port with sockets of its own first.
constexpr int kDeadPathCrowd = 19'000;

// The child that takes `port` on 127.0.0.1 as `user` and sends `ack` from it
// to the agent, `perSecond` a second (0: as fast as it can), until
// `finish` is readable or kSharedPortAtMost has passed; writes how many it
// sent to `report`. Only async-signal-safe calls.
[[noreturn]] void FeedPathAsChild(const passwd& user, std::uint16_t port, std::uint16_t agentPort,
                                  const std::string& ack, int perSecond, int finish, int report) {
  bench::BecomeOrExit(user);
  ::fcntl(finish, F_SETFL, O_NONBLOCK);
  int fd = -1;
  // The program's socket closes as the parent drops it: its port is free soon.
  for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
    fd = BindSharing(AF_INET, platform::kLoopbackAddress, port, false);
    if (fd < 0) {
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  long sent = 0;
  const double start = MonotonicSeconds();
  const auto limit = static_cast<double>(kSharedPortAtMost.count());
  sockaddr_in to = bench::Ipv4At(platform::kLoopbackAddress, agentPort);
  for (;;) {
    const double elapsed = MonotonicSeconds() - start;
    char byte;
    if (::read(finish, &byte, 1) >= 0 || elapsed > limit || fd < 0) break;
    const long due = perSecond > 0 ? static_cast<long>(elapsed * perSecond) : sent + 64;
    for (; sent < due; ++sent) ::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (perSecond > 0) {
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (::write(report, &sent, sizeof sent) != sizeof sent) ::_exit(101);
  ::_exit(0);
}

// BM_ConsoleUserBesideADeadProgramsPath (run as root; arguments: nobody's
// datagrams a second, 0 as fast as it can; 1 when nobody first crowds the
// kernel's slot of the dead program's port with 19,000 sockets at a port
// that shares it): a program of the console user's logs in, answers its
// login's commands (it has a path now) and ends; nobody takes its port on
// 127.0.0.1 and sends acknowledgements from it through the path; twenty
// new programs of the console user log in one after another meanwhile (the
// last answers its commands and sends its heartbeats). Reported: the logins
// within 2 s and in all, their times, the heartbeats, the agent's share of
// one core, its dumps and lookups a second, and what nobody sent.
void BM_ConsoleUserBesideADeadProgramsPath(benchmark::State& state) {
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  const int perSecond = static_cast<int>(state.range(0));
  const bool crowded = state.range(1) != 0;
  SeatedConsole seated(*accounts->second);
  LinkEndpoint& endpoint = seated.endpoint;
  ConsoleUserLogins console;
  double cpuShare = 0, dumpRate = 0, lookupRate = 0;
  long sent = 0;
  int held = 0;
  for (auto _ : state) {
    std::uint16_t dead = 0;
    {
      CompanionProgram first(seated.uid, endpoint.port());
      if (!first.LogIn(seated.name, std::chrono::seconds(30)).first || AnswerLoginCommands(first) < 0) {
        state.SkipWithError("the first program's login was not answered");
        return;
      }
      dead = first.port();
    }
    std::optional<bench::SocketHolder> holder;
    if (crowded) {
      const std::vector<std::uint16_t> slot = bench::PortsSharingTheSlotOf(dead, bench::UdpHashSlots());
      const auto free = std::find_if(slot.begin(), slot.end(), [](std::uint16_t p) { return p < 32768; });
      if (free == slot.end()) {
        state.SkipWithError("no port below the ephemeral ones shares the dead program's slot");
        return;
      }
      holder.emplace(*nobody, kDeadPathCrowd, bench::SocketHolder::Layout::kOnePort, *free);
      held = holder->held();
    }
    const std::string ack = SessionEvent(zlv::LinkEvent::Ack, zlv::AgentClock().Now(), "25") + '\0';
    int report[2], finish[2];
    if (::pipe(report) != 0 || ::pipe(finish) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(finish[1]);
      FeedPathAsChild(*nobody, dead, endpoint.port(), ack, perSecond, finish[0], report[1]);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the feed under way
    AgentCost cost(seated.kernel);
    std::optional<CompanionProgram> program;
    console.Run(program, seated.uid, endpoint.port(), seated.name, kTrafficLogins, kTrafficLoginLimit, cost);
    cost.Pause();
    ::close(finish[1]);
    if (::read(report[0], &sent, sizeof sent) != sizeof sent) sent = -1;
    ::waitpid(child, nullptr, 0);
    for (const int fd : {report[0], report[1], finish[0]}) ::close(fd);
    cpuShare = cost.cpuShare();
    dumpRate = cost.perSecond(cost.dumps);
    lookupRate = cost.perSecond(cost.lookups);
  }
  state.SetLabel(std::string(perSecond > 0 ? std::to_string(perSecond) + " a second" : "as fast as it can") +
                 (crowded ? ", its slot crowded" : ""));
  console.Report(state);
  state.counters["held_sockets"] = held;
  state.counters["nobody_sent"] = static_cast<double>(sent);
  state.counters["agent_cpu_pct"] = cpuShare * 100;
  state.counters["dumps_per_s"] = dumpRate;
  state.counters["lookups_per_s"] = lookupRate;
}
BENCHMARK(BM_ConsoleUserBesideADeadProgramsPath)
    ->ArgsProduct({{50, 200, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sweep: the idle minutes another user reports from every port, and
// how long after it the console user's new program starts.
constexpr std::int64_t kSweptIdleMinutes = 45;
constexpr auto kSweepToNewProgram = std::chrono::seconds(3);
// How long after the sweep the agent is watched for acting on its report.
constexpr auto kSweepWatch = std::chrono::seconds(90);
constexpr int kSweepHeldSockets = 3'000;

// The child that sweeps, as `user`: from each free port from `first` to
// `last` on 127.0.0.1, a socket bound there sends `report` to the agent and
// closes at once. Marks each port it sent from in `swept` (one byte a port)
// and writes that to `out`, then the count. Only async-signal-safe calls.
[[noreturn]] void SweepAsChild(const passwd& user, std::uint16_t agentPort, const std::string& report,
                               std::uint16_t first, std::uint16_t last, std::vector<char>& swept, int out) {
  bench::BecomeOrExit(user);
  sockaddr_in to = bench::Ipv4At(platform::kLoopbackAddress, agentPort);
  long count = 0;
  for (std::uint32_t port = first; port <= last; ++port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = bench::Ipv4At(platform::kLoopbackAddress, static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::sendto(fd, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
      swept[port] = 1;
      ++count;
    }
    ::close(fd);
  }
  for (std::size_t at = 0; at < swept.size();) {
    const ssize_t n = ::write(out, swept.data() + at, swept.size() - at);
    if (n <= 0) ::_exit(101);
    at += static_cast<std::size_t>(n);
  }
  if (::write(out, &count, sizeof count) != sizeof count) ::_exit(102);
  ::_exit(0);
}

void BM_SweptIdleReportAndTheConsoleUsersNewProgram(benchmark::State& state) {
  const auto accounts = NobodyAndConsoleAccount(state);
  if (!accounts) return;
  const passwd* nobody = accounts->first;
  SeatedConsole seated(*accounts->second);
  LinkEndpoint& endpoint = seated.endpoint;
  const bench::SocketHolder holder(*nobody, kSweepHeldSockets, Layout::kSpread, kCrowdedPort);
  // The console user's program before: logged in, its login's commands
  // answered (the user is active), then ended, as when the companion restarts.
  {
    CompanionProgram before(seated.uid, endpoint.port());
    if (!before.LogIn(seated.name, std::chrono::seconds(60)).first || AnswerLoginCommands(before) < 0) {
      state.SkipWithError("the console user's first program did not log in");
      return;
    }
  }
  std::uint16_t first = 32768, last = 60999;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = first, high = last;
    if (range >> low >> high) first = static_cast<std::uint16_t>(low), last = static_cast<std::uint16_t>(high);
  }
  const std::string report =
      SessionEvent(zlv::LinkEvent::IdleTime, zlv::AgentClock().Now(), std::to_string(kSweptIdleMinutes)) +
      std::string(1, '\0');
  long sweeps = 0, acted = 0, programsOnSweptPorts = 0, loginsAnswered = 0;
  double sweptPorts = 0, slowestLogin = -1, firstActed = -1;
  for (auto _ : state) {
    const long runsBefore = endpoint.RunsOf(kSweptIdleMinutes);
    std::vector<char> swept(65536, 0);
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      SweepAsChild(*nobody, endpoint.port(), report, first, last, swept, out[1]);
    }
    ::close(out[1]);
    long count = 0;
    std::size_t at = 0;
    while (at < swept.size()) {
      const ssize_t n = ::read(out[0], swept.data() + at, swept.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at < swept.size() || ::read(out[0], &count, sizeof count) != sizeof count) count = -1;
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    const auto sweptAt = Steady::now();
    ++sweeps;
    sweptPorts += static_cast<double>(count);
    std::this_thread::sleep_for(kSweepToNewProgram);
    CompanionProgram program(seated.uid, endpoint.port());
    const auto [seconds, sends] = program.LogIn(seated.name, std::chrono::seconds(30));
    if (seconds) {
      ++loginsAnswered;
      slowestLogin = std::max(slowestLogin, *seconds * 1000);
    }
    if (swept[program.port()] != 0) ++programsOnSweptPorts;
    // The program goes on answering its commands while the agent works
    // through what the sweep left.
    std::atomic<bool> stop{false};
    std::thread serving([&] { program.ServeCommands(stop); });
    std::optional<double> actedAfter;
    while (Steady::now() < sweptAt + kSweepWatch) {
      if (endpoint.RunsOf(kSweptIdleMinutes) > runsBefore) {
        actedAfter = std::chrono::duration<double>(Steady::now() - sweptAt).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    serving.join();
    if (actedAfter) {
      ++acted;
      if (firstActed < 0) firstActed = *actedAfter;
    }
  }
  state.SetLabel("nobody holds 3,000 sockets and sweeps every free ephemeral port; " + seated.name +
                 "'s new program starts 3 s later");
  state.counters["sweeps"] = static_cast<double>(sweeps);
  state.counters["acted_as_console_users"] = static_cast<double>(acted);
  state.counters["first_acted_after_sweep_s"] = firstActed;
  state.counters["swept_ports"] = sweeps > 0 ? sweptPorts / static_cast<double>(sweeps) : 0;
  state.counters["program_on_a_swept_port"] = static_cast<double>(programsOnSweptPorts);
  state.counters["logins_answered"] = static_cast<double>(loginsAnswered);
  state.counters["login_max_ms"] = slowestLogin;
}
BENCHMARK(BM_SweptIdleReportAndTheConsoleUsersNewProgram)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OthersWhileASilentProgramIsWaitedOn(benchmark::State& state) {
  LinkEndpoint endpoint;
  // "console" is the console session's user: commands go to its program.
  platform::WriteActiveConsoleSession(
      {.sessionId = platform::kHostConsoleSession, .userName = "console", .uid = 0, .shell = "explorer.exe"});
  for (auto _ : state) {
    // The console user's program registers, answers the working brightness
    // its login brings (twice) as the companion does, and then says
    // nothing; the other program answers its own login's two commands.
    Peer silent(endpoint.port()), other(endpoint.port()), third(endpoint.port());
    silent.AnswerCommands();
    other.AnswerCommands();
    silent.Exchange(zlv::LinkEvent::LoginUser, "console");
    other.Exchange(zlv::LinkEvent::LoginUser, "other");
    if (!silent.AwaitCommandsAnswered(2, std::chrono::seconds(60)) ||
        !other.AwaitCommandsAnswered(2, std::chrono::seconds(60))) {
      state.SkipWithError("the logins' brightness commands never came");
      break;
    }
    silent.StopAnsweringCommands();
    std::atomic<int> returned{0};
    std::thread first([&] {
      zlv::sendtouser(zlv::BrightnessCommand, zlv::kSendToConsoleUser);
      returned.fetch_add(1);
    });
    silent.Receive(std::chrono::seconds(60));  // the command: not answered
    Steady::time_point firstEnded{};
    std::array<Steady::time_point, 2> repeatEnded{};
    std::array<std::thread, 2> repeats;
    for (std::size_t i = 0; i < repeats.size(); ++i)
      repeats[i] = std::thread([&, i] {
        zlv::sendtouser(zlv::BrightnessCommand, zlv::kSendToConsoleUser);
        repeatEnded[i] = Steady::now();
      });
    double slowest = 0;
    for (int i = 0; i < 3; ++i) slowest = std::max(slowest, other.Exchange(zlv::LinkEvent::Reset, "100"));
    slowest = std::max(slowest, third.Exchange(zlv::LinkEvent::UserNameQuery, "100"));
    const bool answeredWhileWaiting = returned.load() == 0;
    first.join();
    firstEnded = Steady::now();
    for (std::thread& t : repeats) t.join();
    int sends = 1;
    while (silent.Receive(std::chrono::milliseconds(200))) ++sends;
    state.counters["others_answer_max_ms"] = slowest;
    state.counters["answered_while_waiting"] = answeredWhileWaiting ? 1 : 0;
    state.counters["commands_to_silent_program"] = sends;
    double repeatsAfter = 0;
    for (const auto& at : repeatEnded) repeatsAfter = std::max(repeatsAfter, Peer::Milliseconds(firstEnded, at));
    state.counters["repeats_end_after_first_ms"] = repeatsAfter;
  }
}
BENCHMARK(BM_OthersWhileASilentProgramIsWaitedOn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
